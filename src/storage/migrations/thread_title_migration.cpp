/*
 * Replaces automatic thread titles made from a canned editor sentence with ones that name the
 * file. retitle_editor_context_threads takes the storage lock and opens a transaction, in which
 * the candidates are read first and each is passed to editor_context_title; a thread for which
 * that gives none is not written. That function compares the stored title with what the sentence
 * would have produced, then builds the new one with shape_title_text. A retitled thread no longer
 * matches its sentence, so running the pass again leaves it alone.
 */
#include "storage/migrations/thread_title_migration.h"

#include "common/text.h"
#include "common/text_pieces.h"
#include "storage/database.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <vector>

namespace qm {

namespace json = boost::json;

namespace {

struct EditorAction {
    std::string_view action;
    std::string_view sentence;
    std::string_view label;
};

// The sentences must stay byte for byte as they stand in stored threads, since both the title and
// the start of the message are compared with them.
constexpr EditorAction EDITOR_ACTIONS[] = {
    {"ask", "Explain the selected code and answer the user's question about it.", "Explain"},
    {"review", "Review the selected code for correctness, regressions, security, and missing tests.", "Review"},
    {"plan", "Create a concise implementation plan for improving or changing the selected code.", "Plan changes to"},
    {"inline-edit", "Propose a focused edit for the selected code.", "Edit"},
    {"agent", "Work on the selected code as the starting point for this task.", "Update"},
};

constexpr std::string_view COMMENT_SENTENCE = "Use the existing editor Agent action to address this comment.";
constexpr std::string_view ELLIPSIS = "\u2026";
constexpr std::string_view TITLE_SEPARATOR = " \u00b7 ";
constexpr std::size_t AUTOMATIC_TITLE_CHARACTERS = 80;
constexpr std::size_t FILE_NAME_BYTES = 55;
// With the 4-byte separator, a title made from an excerpt is at most 58 + 4 + 55 = 117 bytes.
constexpr std::size_t EXCERPT_BYTES = 58;

// One character of UTF-8 text: its code point and where its bytes lie.
struct Character {
    char32_t code_point;
    std::size_t offset;
    std::size_t length;
};

// Offsets and lengths cover the text without gaps, so a caller can copy whole characters by byte
// position; invalid text gives none instead of a partial result.
std::optional<std::vector<Character>> decode_utf8(std::string_view text)
{
    if (!is_valid_utf8(text))
        return std::nullopt;
    std::vector<Character> characters;
    characters.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto start = i;
        auto code_point = next_code_point(text, i);
        characters.push_back(Character{code_point, start, i - start});
    }
    return characters;
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    std::size_t position = 0;
    // The search resumes after the inserted text, so replacements are not scanned again; an empty
    // `from` would never finish.
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        position += to.size();
    }
    return text;
}

std::string_view file_name_of(std::string_view relative_path)
{
    std::size_t separator = relative_path.find_last_of("/\\");
    return separator == std::string_view::npos ? relative_path : relative_path.substr(separator + 1);
}

std::optional<std::string> agent_excerpt(std::string_view rest)
{
    if (rest.size() >= COMMENT_SENTENCE.size() && rest.substr(0, COMMENT_SENTENCE.size()) == COMMENT_SENTENCE) {
        // For an editor comment the excerpt comes from the first line starting with `Body: `;
        // without one there is no excerpt, and the title falls back to the action's label.
        for (std::string_view line : lines_of(rest)) {
            std::string_view trimmed = trim(line);
            // Only the leading white space goes: "Body: " keeps its space.
            std::string_view body = trimmed.empty() ? trimmed : line.substr(trimmed.data() - line.data());
            if (body.substr(0, 6) == "Body: ")
                return std::string(body.substr(6));
        }
        return std::nullopt;
    }
    auto lines = lines_of(rest);
    if (lines.empty())
        return std::nullopt;
    return std::string(lines.front());
}

struct ThreadCandidate {
    std::string id;
    std::string title;
    std::string first_message;
    std::string payload;
};

// The new title of one candidate, or none when the thread stays as it is.
std::optional<std::string> editor_context_title(const ThreadCandidate& thread)
{
    if (!decode_utf8(thread.title) || !decode_utf8(thread.first_message))
        return std::nullopt;
    boost::system::error_code ec;
    json::value payload = json::parse(json::string_view(thread.payload.data(), thread.payload.size()), ec);
    if (ec || !payload.is_object())
        return std::nullopt;
    const auto* context = payload.get_object().if_contains("editorContext");
    if (!context || !context->is_object())
        return std::nullopt;
    const auto* action_value = context->get_object().if_contains("action");
    const auto* path_value = context->get_object().if_contains("relativePath");
    if (!action_value || !action_value->is_string() || !path_value || !path_value->is_string())
        return std::nullopt;
    std::string_view action(action_value->get_string().data(), action_value->get_string().size());
    std::string_view relative_path(path_value->get_string().data(), path_value->get_string().size());

    const EditorAction* known = nullptr;
    for (const auto& candidate : EDITOR_ACTIONS) {
        if (candidate.action == action)
            known = &candidate;
    }
    if (!known)
        return std::nullopt;

    // The sentences are ASCII, so their first 80 characters are 80 bytes.
    std::string_view automatic = known->sentence.substr(0, AUTOMATIC_TITLE_CHARACTERS);
    std::string_view title = thread.title;
    // The review sentence has 83 characters, so its automatic title ends in `missing tes`, with or
    // without the ellipsis; the 66 characters of the ask sentence are not cut. A title that
    // differs from this is kept.
    if (title != automatic &&
        !(title.size() == automatic.size() + ELLIPSIS.size() && title.substr(0, automatic.size()) == automatic &&
          title.substr(automatic.size()) == ELLIPSIS))
        return std::nullopt;

    if (!decode_utf8(relative_path))
        return std::nullopt;
    std::string file_name = shape_title_text(file_name_of(relative_path), FILE_NAME_BYTES);

    std::string_view message = thread.first_message;
    std::string_view rest;
    // A message that does not begin with the sentence leaves `rest` empty, which for agent means
    // the label form.
    if (message.substr(0, known->sentence.size()) == known->sentence)
        rest = trim(message.substr(known->sentence.size()));

    if (known->action == "agent") {
        auto excerpt = agent_excerpt(rest);
        if (excerpt && !trim(*excerpt).empty()) {
            // `&amp;` is decoded last so that `&amp;lt;` yields the literal `&lt;`; decoding it
            // first would turn that into `<`.
            std::string unescaped = replace_all(replace_all(replace_all(*excerpt, "&lt;", "<"), "&gt;", ">"), "&amp;",
                                                "&");
            // For example, the excerpt `Fix &lt;T&gt;` and the path `src/a.cpp` give `Fix <T>`,
            // the separator and `a.cpp`.
            return shape_title_text(unescaped, EXCERPT_BYTES) + std::string(TITLE_SEPARATOR) + file_name;
        }
    }
    return std::string(known->label) + " " + file_name;
}

// A thread's earliest user message decides: if that one has no editor context, a later one that
// has it does not make the thread a candidate.
Result<std::vector<ThreadCandidate>, StorageError> load_candidates(Connection& connection)
{
    // json_type raises on text that is not JSON, which would fail the whole
    // opening over one bad payload; CASE makes json_valid decide first.
    auto statement = TRY(connection.prepare(
        "SELECT t.id,t.title,COALESCE(e.text,''),e.payload_json FROM workspace_threads t "
        "JOIN workspace_thread_events e ON e.thread_id=t.id AND e.sequence=(SELECT MIN(sequence) FROM "
        "workspace_thread_events WHERE thread_id=t.id AND kind='user-message') "
        "WHERE t.title_is_custom=0 AND e.kind='user-message' AND "
        "CASE WHEN json_valid(e.payload_json) THEN json_type(e.payload_json,'$.editorContext') END='object'"));
    std::vector<ThreadCandidate> threads;
    while (TRY(statement.step())) {
        threads.push_back(ThreadCandidate{TRY(statement.text(0)), TRY(statement.text(1)), TRY(statement.text(2)),
                                          TRY(statement.text(3))});
    }
    return threads;
}

Result<void, StorageError> retitle_inside_transaction(Connection& connection)
{
    auto threads = TRY(load_candidates(connection));
    if (threads.empty())
        return {};
    auto update = TRY(connection.prepare("UPDATE workspace_threads SET title=? WHERE id=? AND title_is_custom=0"));
    for (const auto& thread : threads) {
        auto title = editor_context_title(thread);
        if (!title)
            continue;
        update.reset();
        update.bind(1, *title).bind(2, thread.id);
        TRY(update.run());
    }
    return {};
}

}  // namespace

// Collapses white space in one pass, then drops control characters and cuts in another. White
// space goes first because tab and newline are also controls: `a`, tab, `b` becomes `a b`, not
// `ab`. Text that is not valid UTF-8 gives an empty string.
std::string shape_title_text(std::string_view text, std::size_t byte_limit)
{
    auto characters = decode_utf8(text);
    if (!characters)
        return {};
    std::string joined;
    bool in_piece = false;
    for (const auto& character : *characters) {
        if (is_white_space(character.code_point)) {
            in_piece = false;
            continue;
        }
        if (!in_piece && !joined.empty())
            joined += ' ';
        in_piece = true;
        joined.append(text.substr(character.offset, character.length));
    }
    auto joined_characters = decode_utf8(joined);
    std::string shaped;
    // `joined` consists of whole characters from valid text, so decoding it again cannot fail and
    // the optional is read unchecked.
    for (const auto& character : *joined_characters) {
        if (is_control(character.code_point))
            continue;
        // The limit counts bytes but never splits a character: with limit 4, `ab` plus a 3-byte
        // character stops at `ab`.
        if (shaped.size() + character.length > byte_limit)
            break;
        shaped.append(joined, character.offset, character.length);
    }
    return shaped;
}

Result<void, StorageError> retitle_editor_context_threads(Database& database)
{
    // Held until the transaction has ended, so other users of this lock cannot act between reading
    // the titles and changing them.
    auto guard = TRY(lock_storage(database));
    return with_transaction(*guard, retitle_inside_transaction);
}

}  // namespace qm
