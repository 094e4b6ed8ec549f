#include "process/job.h"

#include "common/uuid.h"
#include "process/fatal.h"
#include "process/job_cgroup.h"
#include "process/job_ledger_internal.h"
#include "process/process_info.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace qm {

namespace {

using Leader = ProcessJob::Leader;

constexpr std::size_t MAX_SYSTEM_PROCESSES = 16'320;
constexpr std::size_t MAX_MEMBERS = 512;

ProcessJobError job_error(ProcessJobError::Kind kind, std::string message)
{
    return ProcessJobError{kind, 0, std::move(message)};
}

ProcessJobError os_job_error(int error)
{
    return ProcessJobError{ProcessJobError::Kind::os, error, std::strerror(error)};
}

bool differs(const pty::ProcessIdentity& found, const Leader& leader)
{
    return found.pid != leader.pid || found.process_group != leader.pid ||
           found.start_seconds != leader.start_seconds || found.start_microseconds != leader.start_microseconds;
}

// A leader that cannot be read (it is gone) does not count as replaced.
bool leader_replaced(const Leader& leader)
{
    auto found = pty::read_process_identity(leader.pid);
    return found && differs(*found, leader);
}

bool belongs(std::uint32_t pid, const Leader& leader)
{
    auto id = static_cast<pid_t>(pid);
    if (::getpgid(id) == static_cast<pid_t>(leader.pid))
        return true;
    return leader.session_leader && ::getsid(id) == static_cast<pid_t>(leader.pid);
}

Result<std::vector<std::uint32_t>, ProcessJobError> sample_members(const Leader& leader)
{
    if (leader_replaced(leader))
        return std::vector<std::uint32_t>{};
    // One pass over /proc serves as both the count and the list.
    auto all = pty::list_all_pids();
    if (!all || all->size() > MAX_SYSTEM_PROCESSES)
        return tl::unexpected(job_error(ProcessJobError::Kind::other, "macOS process list unavailable or too large"));
    std::vector<std::uint32_t> members;
    for (auto pid : *all) {
        if (pid == 0 || !belongs(pid, leader))
            continue;
        members.push_back(pid);
        if (members.size() > MAX_MEMBERS)
            return tl::unexpected(job_error(ProcessJobError::Kind::other, "macOS process group exceeded its bound"));
    }
    if (leader_replaced(leader))
        return std::vector<std::uint32_t>{};
    return members;
}

// Kills every process whose environment holds `entry` (or, not `whole`, an
// entry that begins with it); how many. A marked process may fork while the
// list is taken, so the sweep repeats while it finds any.
std::size_t kill_marked(const std::string& entry, bool whole)
{
    std::size_t killed = 0;
    for (int pass = 0; pass < 4; ++pass) {
        auto marked = whole ? pty::pids_with_environment_entry(entry) : pty::pids_with_environment_prefix(entry);
        if (marked.empty())
            break;
        for (auto pid : marked)
            if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
                ++killed;
    }
    return killed;
}

// Kills every process that carries the job's mark.
bool end_marked_processes(const std::string& mark)
{
    if (mark.empty())
        return false;
    // The job's cgroup first, where there is one: it holds every process of
    // the job, even one that cleared its environment.
    bool ended = end_job_cgroup(mark);
    return kill_marked(std::string(PROCESS_JOB_MARK) + "=" + mark, true) > 0 || ended;
}

// Removes the job's folder: only a real folder of this user, never what a
// link points to.
void remove_job_folder(const std::string& folder)
{
    if (folder.empty() || folder.front() != '/')
        return;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Removes the job's folder when it goes out of scope: after every signal,
// so that nothing of the job is left to use it.
struct JobFolderRemoval {
    const std::string& folder;
    ~JobFolderRemoval() { remove_job_folder(folder); }
};

struct JobRecordRemoval {
    const ProcessJob* job;
    ~JobRecordRemoval() { detail::forget_job_leader(job); }
};

template <class Guard>
void check_poison(const Guard& guard)
{
    if (guard.poisoned())
        fatal_error("process job poisoned");
}

}  // namespace

ProcessJob::~ProcessJob() { (void)terminate_process_job(*this); }

std::optional<std::string> new_process_job_mark()
{
    auto tag = detail::job_mark_tag();
    auto random = random_hex(tag.empty() ? 16 : 8);
    if (!random)
        return std::nullopt;
    return tag + *random;
}

Result<void, ProcessJobError> prepare_process_job(ProcessJob& job, std::string mark, std::string owned_folder)
{
    if (mark.empty())
        return tl::unexpected(job_error(ProcessJobError::Kind::invalid_input, "a prepared job needs a mark"));
    if (!owned_folder.empty() && owned_folder.front() != '/')
        return tl::unexpected(job_error(ProcessJobError::Kind::invalid_input, "the job's folder must be absolute"));
    Leader pending;
    pending.mark = std::move(mark);
    pending.owned_folder = std::move(owned_folder);
    auto state = job.state_.lock();
    check_poison(state);
    if (*state)
        return tl::unexpected(job_error(ProcessJobError::Kind::invalid_input, "the job is in use"));
    *state = pending;
    detail::record_job_leader(&job, pending);
    return {};
}

Result<void, ProcessJobError> attach_process_job(ProcessJob& job, std::uint32_t pid, std::string mark,
                                                 std::string owned_folder)
{
    if (pid == 0)
        return tl::unexpected(job_error(ProcessJobError::Kind::invalid_input, "invalid process id"));
    if (!owned_folder.empty() && owned_folder.front() != '/')
        return tl::unexpected(job_error(ProcessJobError::Kind::invalid_input, "the job's folder must be absolute"));
    pid_t group = ::getpgid(static_cast<pid_t>(pid));
    if (group < 0)
        return tl::unexpected(os_job_error(errno));
    if (static_cast<std::uint32_t>(group) != pid)
        return tl::unexpected(job_error(ProcessJobError::Kind::invalid_input, "child must lead its own process group"));
    auto found = pty::read_process_identity(pid);
    if (!found || found->pid != pid || found->process_group != pid)
        return tl::unexpected(job_error(ProcessJobError::Kind::other, "child process identity unavailable"));
    Leader leader{pid,
                  found->start_seconds,
                  found->start_microseconds,
                  ::getsid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid),
                  std::move(mark),
                  std::move(owned_folder)};
    auto state = job.state_.lock();
    check_poison(state);
    if (!leader.mark.empty())
        (void)move_into_job_cgroup(leader.mark, static_cast<pid_t>(pid));
    *state = leader;
    detail::record_job_leader(&job, leader);
    return {};
}

Result<void, ProcessJobError> terminate_process_job(ProcessJob& job)
{
    // The lock is kept for the whole sweep so that a second termination waits
    // and then finds the job empty.
    auto state = job.state_.lock();
    check_poison(state);
    auto leader = std::exchange(*state, std::nullopt);
    if (!leader)
        return {};
    // The record goes only once the sweep is over: a crash during it leaves
    // the job for the next start to end.
    const JobRecordRemoval forget{&job};
    const JobFolderRemoval remove_folder{leader->owned_folder};
    if (leader->pid == 0) {
        end_marked_processes(leader->mark);
        return {};
    }
    auto found = pty::read_process_identity(leader->pid);
    if (found && differs(*found, *leader)) {
        end_marked_processes(leader->mark);
        return {};
    }
    if (found && ::kill(-static_cast<pid_t>(leader->pid), SIGKILL) != 0 && errno != ESRCH)
        return tl::unexpected(os_job_error(errno));
    auto members = sample_members(*leader);
    if (members)
        for (auto pid : *members) {
            if (leader_replaced(*leader))
                break;
            if (pty::read_process_identity(pid) && belongs(pid, *leader))
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    // What left the group (setsid, a double fork) still carries the mark.
    end_marked_processes(leader->mark);
    if (!members)
        return tl::unexpected(members.error());
    return {};
}

namespace {

bool end_leftover_processes(const ProcessJob::Leader& leader)
{
    // The mark is random per job: a process carrying it is the job's, even
    // when the leader's pid now belongs to another process.
    bool ended = end_marked_processes(leader.mark);
    // A job whose start was cut short has no process id: its mark is all.
    if (leader.pid == 0)
        return ended;
    auto found = pty::read_process_identity(leader.pid);
    if (found && differs(*found, leader))
        return ended;
    if (found && ::kill(-static_cast<pid_t>(leader.pid), SIGKILL) == 0)
        ended = true;
    auto members = sample_members(leader);
    if (!members)
        return ended;
    auto started_before = [&](const pty::ProcessIdentity& member) {
        return member.start_seconds < leader.start_seconds ||
               (member.start_seconds == leader.start_seconds && member.start_microseconds < leader.start_microseconds);
    };
    for (auto pid : *members) {
        auto member = pty::read_process_identity(pid);
        if (!member || started_before(*member) || !belongs(pid, leader))
            continue;
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
            ended = true;
    }
    return ended;
}

}  // namespace

std::size_t end_leftover_process_jobs(const std::vector<ProcessJob::Leader>& leaders)
{
    std::size_t ended = 0;
    for (const auto& leader : leaders)
        if (end_leftover_processes(leader))
            ++ended;
    for (const auto& leader : leaders)
        remove_job_folder(leader.owned_folder);
    return ended;
}

std::size_t end_processes_marked_with_prefix(std::string_view prefix)
{
    if (prefix.empty())
        return 0;
    std::size_t ended = end_job_cgroups_with_prefix(prefix);
    return ended + kill_marked(std::string(PROCESS_JOB_MARK) + "=" + std::string(prefix), false);
}

Result<std::vector<std::uint32_t>, ProcessJobError> list_process_job_pids(ProcessJob& job)
{
    std::optional<Leader> leader;
    {
        auto state = job.state_.lock();
        check_poison(state);
        leader = *state;
    }
    if (!leader || leader->pid == 0)
        return std::vector<std::uint32_t>{};
    return sample_members(*leader);
}

}  // namespace qm
