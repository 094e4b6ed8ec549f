#include "process/job_ledger.h"

#include "common/file_stream.h"
#include "common/guarded.h"
#include "common/text.h"
#include "process/job.h"
#include "process/job_ledger_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qm {

namespace {

struct Ledger {
    std::optional<std::filesystem::path> file;
    std::string tag;
    std::map<const ProcessJob*, ProcessJob::Leader> leaders;
};

// 16 hexadecimal digits that name the ledger `file`, and so its data
// directory: its canonical path, hashed (FNV-1a, the same in every build).
// Another data directory, and so another instance, has another tag.
std::string ledger_tag(const std::filesystem::path& file)
{
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(file, error);
    const std::string path = (error ? file : canonical).string();
    std::uint64_t hash = 14'695'981'039'346'656'037ULL;
    for (unsigned char c : path) {
        hash ^= c;
        hash *= 1'099'511'628'211ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

Guarded<Ledger>& ledger()
{
    static Guarded<Ledger> instance;
    return instance;
}

// Written beside the file and renamed over it. No flush to disk: the file
// must survive the application's end, not the machine's.
void rewrite(const Ledger& ledger)
{
    if (!ledger.file)
        return;
    std::string text;
    // A line: pid, start seconds and microseconds, session leader (0 or 1),
    // then the mark ("-" for none) and the owned folder in hexadecimal, each
    // left out when nothing follows. A job whose process is being started
    // has pid 0: only its mark and folder name what it leaves.
    for (const auto& [job, leader] : ledger.leaders) {
        text += std::to_string(leader.pid) + ' ' + std::to_string(leader.start_seconds) + ' ' +
                std::to_string(leader.start_microseconds) + ' ' + (leader.session_leader ? "1" : "0");
        if (!leader.mark.empty() || !leader.owned_folder.empty())
            text += " " + (leader.mark.empty() ? std::string("-") : leader.mark);
        if (!leader.owned_folder.empty())
            text += " " + hex_lower(leader.owned_folder);
        text += '\n';
    }
    auto temporary = *ledger.file;
    temporary += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), ledger.file->c_str()) != 0)
        ::unlink(temporary.c_str());
}

}  // namespace

namespace detail {

void record_job_leader(const ProcessJob* job, const ProcessJob::Leader& leader)
{
    auto state = ledger().lock();
    if (!state->file)
        return;
    state->leaders[job] = leader;
    rewrite(*state);
}

void forget_job_leader(const ProcessJob* job)
{
    auto state = ledger().lock();
    if (!state->file || !state->leaders.erase(job))
        return;
    rewrite(*state);
}

std::string job_mark_tag() { return ledger().lock()->tag; }

}  // namespace detail

void keep_process_job_ledger(const std::filesystem::path& file)
{
    auto state = ledger().lock();
    state->file = file;
    state->tag = ledger_tag(file);
    state->leaders.clear();
    rewrite(*state);
}

std::size_t end_jobs_of_previous_run(const std::filesystem::path& file)
{
    InputFileStream in(file);
    std::vector<ProcessJob::Leader> leaders;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        ProcessJob::Leader leader;
        int session_leader = 0;
        if (!(fields >> leader.pid >> leader.start_seconds >> leader.start_microseconds >> session_leader) ||
            leader.pid == 1)
            continue;
        leader.session_leader = session_leader != 0;
        // A line of an earlier version has no mark, nor a folder.
        if (!(fields >> leader.mark) || leader.mark.size() != 32 ||
            leader.mark.find_first_not_of("0123456789abcdef") != std::string::npos)
            leader.mark.clear();
        std::string folder;
        if (fields >> folder)
            leader.owned_folder = from_hex(folder).value_or("");
        if (leader.pid == 0 && leader.mark.empty() && leader.owned_folder.empty())
            continue;
        leaders.push_back(std::move(leader));
    }
    auto ended = end_leftover_process_jobs(leaders);
    // A job's record goes with its terminal, yet what it started may live
    // on: every process whose mark this data directory's tag begins is one
    // of an earlier run's, recorded or not.
    ended += end_processes_marked_with_prefix(ledger_tag(file));
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return ended;
}

}  // namespace qm
