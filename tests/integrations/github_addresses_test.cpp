/*
 * Checks the parsing side of the GitHub integration, on strings and JSON held in memory: pasted
 * repository addresses are reduced to "owner/repo", an address is picked out of command output,
 * and a project item becomes a board card. Input that cannot be used gives an empty optional.
 */
#include "integrations/github_addresses.h"
#include "integrations/github_project_items.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(ParseGitHubRepository, AcceptsWhatUsersPaste)
{
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    // Scheme and host are compared without regard to case, and port 443 may be written out. The
    // ".git" ending is removed repeatedly, so "owner/x.git.git" gives "owner/x", while
    // "owner/.git" is left without a name and refused. The long row is 6 + 2043 = 2049 characters
    // in all.
    const Case cases[] = {
        {"owner/repo", "owner/repo"},
        {"owner/repo.git", "owner/repo"},
        {"  owner/repo \t", "owner/repo"},
        {"https://github.com/owner/repo", "owner/repo"},
        {"https://github.com/owner/repo.git", "owner/repo"},
        {"https://github.com//owner/repo", "owner/repo"},
        {"HTTPS://GitHub.com:443/owner/repo", "owner/repo"},
        {"git@github.com:owner/repo.git", "owner/repo"},
        {"ssh://git@github.com/owner/repo", "owner/repo"},
        {"owner/x.git.git", "owner/x"},
        {"owner/repo/", std::nullopt},
        {"owner", std::nullopt},
        {"owner/repo/tree/main", std::nullopt},
        {"http://github.com/owner/repo", std::nullopt},
        {"https://gitlab.com/owner/repo", std::nullopt},
        {"https://github.com/owner/repo?x=1", std::nullopt},
        {"https://github.com/owner/repo#top", std::nullopt},
        {"https://user@github.com/owner/repo", std::nullopt},
        {"owner/re\npo", std::nullopt},
        {"owner/" + std::string(2043, 'a'), std::nullopt},
        {std::string(101, 'o') + "/repo", std::nullopt},
        {"owner/my repo", std::nullopt},
        {"owner/.git", std::nullopt},
        // A leading "-" would reach gh and git as an option.
        {"-owner/repo", std::nullopt},
        {"owner/--upload-pack=x", std::nullopt},
        {"git@github.com:-o/repo", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_github_repository(c.text), c.expected) << c.text;
    // A name of 100 characters still passes, whereas the owner of 101 above does not.
    EXPECT_EQ(parse_github_repository("owner/" + std::string(100, 'a')), "owner/" + std::string(100, 'a'));
}

TEST(FirstGitHubUrl, TakesTheFirstTrimmedAddressLine)
{
    EXPECT_EQ(first_github_url("Creating pull request...\n  https://github.com/o/r/pull/3  \n"),
              "https://github.com/o/r/pull/3");
    // An address on another host is not taken, even when it is the only one.
    EXPECT_EQ(first_github_url("done\nhttps://gitlab.com/o/r\n"), std::nullopt);
}

TEST(ParseGitHubProjectItem, ReadsItemsByTheStatusMapping)
{
    // The keys differ in case from the item's status: "  Review " must still find "review" after
    // trimming.
    std::map<std::string, TeamBoardColumn> mapping{{"Done", TeamBoardColumn::done},
                                                   {"review", TeamBoardColumn::review}};
    auto item = boost::json::parse(R"({"id": "PVTI_1", "status": "  Review ", "content": {
        "title": "Fix", "body": "x <!-- quillmarrow-run:abc;work-item:7 -->", "number": 7,
        "labels": [{"name": "quillmarrow"}, "bug", 3],
        "assignees": [{"login": "dev"}], "repository": {"nameWithOwner": "o/r"}}})");
    auto card = parse_github_project_item(mapping, item);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->column, TeamBoardColumn::review);
    // Labels may be objects with a name or plain strings; the number 3 is skipped without spoiling
    // the card.
    EXPECT_EQ(card->labels, (std::vector<std::string>{"quillmarrow", "bug"}));
    EXPECT_EQ(card->source, TeamBoardItemSource::quillmarrow);
    EXPECT_EQ(card->assignee, "dev");
    EXPECT_EQ(card->repository, "o/r");
    // Taken from the hidden marker in the body, up to the semicolon.
    EXPECT_EQ(card->run_id, "abc");
    EXPECT_EQ(card->issue_number, 7);

    // Without a content object, the title and labels are read from the item itself.
    auto flat = parse_github_project_item(
        mapping, boost::json::parse(R"({"id": "PVTI_2", "title": "Draft", "labels": ["a"], "Status": "Unknown"})"));
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->title, "Draft");
    EXPECT_EQ(flat->labels, std::vector<std::string>{"a"});
    // A status that the mapping does not know puts the card in the backlog instead of dropping it.
    EXPECT_EQ(flat->column, TeamBoardColumn::backlog);
    // A title that is not text does cost the card.
    EXPECT_FALSE(parse_github_project_item(mapping, boost::json::parse(R"({"id": "x", "content": {"title": 1}})")));

    boost::json::array many;
    for (int i = 0; i < 150; ++i)
        many.push_back(boost::json::value("l" + std::to_string(i)));
    boost::json::value list(many);
    // The list is cut at 100 names, so the last 50 of the 150 are lost.
    EXPECT_EQ(json_name_list(&list).size(), 100u);
}

}  // namespace
}  // namespace qm
