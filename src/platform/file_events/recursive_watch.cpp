/*
 * Turns inotify's per-folder events into events for a whole tree. Opening places a watch on the
 * root and the folders below it, then starts one thread that polls the inotify descriptor and a
 * wake descriptor. Each kernel event names only a watch and an entry, so a map from watch to
 * folder path rebuilds the full path and is updated as folders appear, move or go. The two halves
 * of a move are joined by their cookie, with the first half held back briefly. The map and the
 * held move have no lock: only the thread touches them once it runs.
 */
#include "platform/file_events/recursive_watch.h"

#include "common/folders.h"
#include "common/named_thread.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>

namespace qm {

namespace {

namespace fs = std::filesystem;

// The last three flags limit what is watched: folders only, no symbolic link followed, and no
// events for entries already unlinked from their folder but still held open.
constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// How long a move out of a folder waits for its other half before it counts
// as a move out of the tree.
constexpr int MOVE_PAIR_WAIT_MS = 10;

// lstat does not follow links, so a link to a folder is not a folder here and cannot lead the walk
// out of the tree or into a loop.
bool is_folder(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

class RecursiveWatch::Impl {
public:
    Impl(fs::path root, std::function<bool(std::string_view)> leave_out, RawFileEventHandler handler)
        : root_(std::move(root)), leave_out_(std::move(leave_out)), handler_(std::move(handler))
    {
    }

    // The thread is woken and joined before the descriptors are closed, because it polls and reads
    // them until it ends. The handler must therefore not destroy the watch, as the thread would be
    // joining itself.
    ~Impl()
    {
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            (void)::write(wake_fd_, &one, sizeof(one));
            thread_.join();
        }
        if (inotify_fd_ >= 0)
            ::close(inotify_fd_);
        if (wake_fd_ >= 0)
            ::close(wake_fd_);
    }

    Result<void, std::string> start()
    {
        inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_fd_ < 0)
            return tl::unexpected(std::string(std::strerror(errno)));
        wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd_ < 0)
            return tl::unexpected(std::string(std::strerror(errno)));
        // Only the root's watch is required: its failure ends the start, while a subfolder that
        // cannot be watched is skipped in add_tree.
        int root_watch = ::inotify_add_watch(inotify_fd_, root_.c_str(), WATCH_MASK);
        if (root_watch < 0)
            return tl::unexpected(std::string(std::strerror(errno)));
        folders_[root_watch] = root_;
        add_tree(root_, false);
        // The thread starts last, when the map is filled. The handler may be called from it before
        // open has returned.
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& error) {
            return tl::unexpected(std::string(error.what()));
        }
        return {};
    }

private:
    // Watches every folder below `top` (itself included unless watched
    // already); with `report`, entries found there are reported as created,
    // since they may have appeared before the watch did.
    void add_tree(const fs::path& top, bool report)
    {
        std::deque<fs::path> pending{top};
        while (!pending.empty()) {
            auto folder = std::move(pending.front());
            pending.pop_front();
            // The watch is placed before the folder is listed, so an entry made in between is seen
            // by at least one of the two. It can be seen by both, and then its creation is
            // reported twice. Adding a watch again is harmless: inotify returns the same
            // descriptor for the same folder.
            if (folder != top || report) {
                int watch = ::inotify_add_watch(inotify_fd_, folder.c_str(), WATCH_MASK);
                // The folder may have vanished or be unreadable; it is skipped and the walk goes
                // on with the rest.
                if (watch < 0)
                    continue;
                folders_[watch] = folder;
            }
            DIR* directory = ::opendir(folder.c_str());
            if (!directory)
                continue;
            while (auto* entry = ::readdir(directory)) {
                std::string_view name(entry->d_name);
                if (name == "." || name == "..")
                    continue;
                auto path = folder / entry->d_name;
                // Some file systems do not fill in the entry type, and only then is the extra
                // lstat needed.
                bool child_folder = entry->d_type == DT_DIR || (entry->d_type == DT_UNKNOWN && is_folder(path));
                if (report)
                    emit({child_folder ? RawFileEventKind::CreateFolder : RawFileEventKind::CreateFile, {path}});
                if (child_folder && !leave_out_(name))
                    pending.push_back(path);
            }
            ::closedir(directory);
        }
    }

    // Needed when a folder leaves the tree: its watches follow it to the new place and would go on
    // reporting under the old paths.
    void forget_tree(const fs::path& top)
    {
        for (auto it = folders_.begin(); it != folders_.end();) {
            if (path_is_within(it->second, top)) {
                ::inotify_rm_watch(inotify_fd_, it->first);
                it = folders_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Watches stay attached to a moved folder, so only the stored paths change. Moving /r/a to
    // /r/b turns /r/a/x into /r/b/x. The folder itself is handled apart, since its relative path
    // is "." and would leave /r/b/. in the map.
    void move_tree(const fs::path& from, const fs::path& to)
    {
        for (auto& [watch, path] : folders_) {
            if (path == from)
                path = to;
            else if (path_is_within(path, from))
                path = to / path.lexically_relative(from);
        }
    }

    void emit(RawFileEvent event) { handler_(std::move(event)); }

    struct PendingMove {
        std::uint32_t cookie;
        fs::path path;
        bool folder;
    };

    // Settles a held move whose second half did not come: the entry is reported as moved out, and
    // a folder also loses its watches.
    void flush_move()
    {
        if (!move_)
            return;
        if (move_->folder)
            forget_tree(move_->path);
        emit({RawFileEventKind::RenameFrom, {move_->path}});
        move_.reset();
    }

    void handle(const inotify_event& event)
    {
        if (event.mask & IN_Q_OVERFLOW) {
            flush_move();
            emit({RawFileEventKind::Overflow, {}});
            return;
        }
        // The kernel has dropped this watch, because the folder is gone or forget_tree removed it.
        // In the second case the map entry is already erased and this does nothing.
        if (event.mask & IN_IGNORED) {
            folders_.erase(event.wd);
            return;
        }
        auto found = folders_.find(event.wd);
        // Events still queued for a forgotten watch have no path to build on. Those without a name
        // concern the watched folder itself; for a subfolder, the parent's watch reports the
        // change by name.
        if (found == folders_.end() || event.len == 0)
            return;
        auto path = found->second / event.name;
        bool folder = event.mask & IN_ISDIR;
        // The kernel gives both halves of one move the same cookie. A match makes a single rename,
        // and a folder's paths are updated before the handler hears of it.
        if ((event.mask & IN_MOVED_TO) && move_ && move_->cookie == event.cookie) {
            auto from = move_->path;
            move_.reset();
            if (folder)
                move_tree(from, path);
            emit({RawFileEventKind::RenameBoth, {from, path}});
            return;
        }
        // An event that does not complete the held move settles it first, so the handler gets the
        // events in order.
        flush_move();
        if (event.mask & IN_MOVED_FROM) {
            move_ = PendingMove{event.cookie, path, folder};
        } else if (event.mask & IN_MOVED_TO) {
            // A folder moved in brings contents that caused no events here, so add_tree both
            // watches and reports them.
            emit({RawFileEventKind::RenameTo, {path}});
            if (folder && !leave_out_(event.name))
                add_tree(path, true);
        } else if (event.mask & IN_CREATE) {
            emit({folder ? RawFileEventKind::CreateFolder : RawFileEventKind::CreateFile, {path}});
            if (folder && !leave_out_(event.name))
                add_tree(path, true);
        } else if (event.mask & IN_DELETE) {
            emit({RawFileEventKind::Remove, {path}});
        } else if (event.mask & IN_MODIFY) {
            emit({RawFileEventKind::ModifyData, {path}});
        } else if (event.mask & IN_ATTRIB) {
            emit({RawFileEventKind::ModifyMetadata, {path}});
        }
    }

    // Reads what the kernel has; false when the source must stop.
    bool drain()
    {
        // Aligned because the bytes are read as inotify_event records, and large enough for many
        // of them, as a read fails if not even the next one fits.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            auto got = ::read(inotify_fd_, buffer, sizeof(buffer));
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                // The descriptor does not block, so EAGAIN means the queue is empty and the thread
                // can go back to poll.
                if (errno == EAGAIN)
                    return true;
                handler_(tl::unexpected(std::string(std::strerror(errno))));
                return false;
            }
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                handle(*event);
                // Records vary in size: len counts the name with its padding and is 0 when there
                // is no name.
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

    void run()
    {
        name_this_thread("qm-watch");
        for (;;) {
            pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            // A held move limits the wait to 10 ms; otherwise the thread sleeps until something
            // happens.
            int timeout = move_ ? MOVE_PAIR_WAIT_MS : -1;
            int ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0) {
                handler_(tl::unexpected(std::string(std::strerror(errno))));
                return;
            }
            // Stopping comes before reading, so queued events and a held move are dropped
            // unreported.
            if (fds[1].revents)
                return;
            if (ready == 0) {
                flush_move();
                continue;
            }
            if (!drain())
                return;
        }
    }

    fs::path root_;
    std::function<bool(std::string_view)> leave_out_;
    RawFileEventHandler handler_;
    int inotify_fd_ = -1;
    int wake_fd_ = -1;
    // Keyed by watch descriptor, with each folder's current path as the value.
    std::map<int, fs::path> folders_;
    std::optional<PendingMove> move_;
    std::thread thread_;
};

RecursiveWatch::RecursiveWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
RecursiveWatch::~RecursiveWatch() = default;

Result<std::unique_ptr<RecursiveWatch>, std::string> RecursiveWatch::open(
    const std::filesystem::path& root, std::function<bool(std::string_view)> leave_out, RawFileEventHandler handler)
{
    auto impl = std::make_unique<Impl>(root, std::move(leave_out), std::move(handler));
    // On failure impl is destroyed on return, which closes the descriptors opened so far; those
    // still at -1 are left alone.
    TRY(impl->start());
    return std::unique_ptr<RecursiveWatch>(new RecursiveWatch(std::move(impl)));
}

}  // namespace qm
