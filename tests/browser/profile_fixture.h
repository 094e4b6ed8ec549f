#pragma once
// A data root with browser profiles of one session and look-alikes that are
// not its own, for the tests of the profile clean-up.

#include "common/uuid.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

inline constexpr const char* SESSION = "5f0c6a7e-2b7d-4c43-9b1e-3d2a8f6c1e90";
inline constexpr const char* OTHER_SESSION = "0b8c1a52-6f3e-4d7a-8e21-9c4b5a6d7e8f";

// "<session as 32 digits>-<profile as 32 digits>", the tail of a profile name.
inline std::string profile_hex(const char* session, const char* profile)
{
    return parse_uuid(session)->simple() + "-" + parse_uuid(profile)->simple();
}

// A profile folder with some browser data and, when `owner` is given, the
// owner marker naming it.
inline std::filesystem::path make_profile(const std::filesystem::path& profiles, const std::string& name,
                                          const std::optional<std::string>& owner)
{
    std::filesystem::path folder = profiles / name;
    write_file(folder / "Default" / "Cookies", "cookie data");
    if (owner)
        write_file(folder / ".quillmarrow-phase9-profile", "quillmarrow phase9 owned profile " + *owner + "\n");
    return folder;
}

struct ProfileFixture {
    TempDir dir;
    std::filesystem::path root = dir / "data";
    std::filesystem::path profiles = root / "browser-profiles";
    std::vector<std::filesystem::path> owned;  // SESSION's own profiles
    std::vector<std::filesystem::path> kept;   // everything else in the folder
    std::filesystem::path link_target = dir / "elsewhere";

    // A folder named `prefix`, the session and the profile id, marked for `owner`.
    std::filesystem::path profile_folder(const char* prefix, const char* session, const char* profile,
                                         const std::optional<std::string>& owner)
    {
        return make_profile(profiles, prefix + profile_hex(session, profile), owner);
    }

    ProfileFixture()
    {
        owned.push_back(profile_folder("phase9-preview-", SESSION, "1d6a0c4e-8f2b-4a3d-9e5f-7b1c2d3e4f50", SESSION));
        owned.push_back(profile_folder("phase9-agent-", SESSION, "2e7b1d5f-9a3c-4b4e-af60-8c2d3e4f5061", SESSION));
        // another session's profile
        kept.push_back(
            profile_folder("phase9-agent-", OTHER_SESSION, "3f8c2e60-ab4d-4c5f-b071-9d3e4f506172", OTHER_SESSION));
        // no marker; a marker naming another session; a marker without its line feed
        kept.push_back(
            profile_folder("phase9-preview-", SESSION, "40914f71-bc5e-4d60-8182-ae4f50617283", std::nullopt));
        kept.push_back(
            profile_folder("phase9-preview-", SESSION, "51a25082-cd6f-4e71-9293-bf5061728394", OTHER_SESSION));
        kept.push_back(
            profile_folder("phase9-preview-", SESSION, "84d583b5-f092-41a4-85c6-e28394051627", std::nullopt));
        write_file(kept.back() / ".quillmarrow-phase9-profile",
                   std::string("quillmarrow phase9 owned profile ") + SESSION);
        // a profile id that is not version 4; another prefix; the session in upper case
        kept.push_back(profile_folder("phase9-agent-", SESSION, "c232ab00-9414-11ec-b3c8-9f6bdeced846", SESSION));
        kept.push_back(profile_folder("phase9-other-", SESSION, "62b36193-de70-4f82-a3a4-c06172839405", SESSION));
        std::string upper = profile_hex(SESSION, "95e694c6-0103-42b5-96d7-f39405162738");
        for (std::size_t i = 0; i < 32; ++i)
            upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
        kept.push_back(make_profile(profiles, "phase9-agent-" + upper, SESSION));
        kept.push_back(make_profile(profiles, "unrelated", std::nullopt));
        // a link that looks like an owned profile and points outside
        make_profile(dir.path(), "elsewhere", SESSION);
        std::filesystem::path link = profiles /
                                     ("phase9-agent-" + profile_hex(SESSION, "73c472a4-ef81-4093-b4b5-d17283940516"));
        std::filesystem::create_directory_symlink(link_target, link);
        kept.push_back(link);
    }

    std::vector<std::filesystem::path> everything() const
    {
        std::vector<std::filesystem::path> all = owned;
        all.insert(all.end(), kept.begin(), kept.end());
        return all;
    }
};

}  // namespace qm::testing
