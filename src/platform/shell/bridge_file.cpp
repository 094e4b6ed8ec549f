/*
 * Keeps one running instance per data directory and publishes the port and token under which it
 * can be reached. claim takes a lock on bridge.lock and returns the object that holds it, publish
 * then writes bridge.json, and withdraw removes that file again. The lock lives as long as the
 * open descriptor, which moves with the object, whereas the address file has to be withdrawn
 * explicitly. An instance that is refused the lock reads the same file to tell where the other one
 * listens.
 */
#include "platform/shell/bridge_file.h"

#include "common/atomic_file.h"
#include "common/file_stream.h"
#include "platform/paths/data_directory.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

namespace qm::shell {

namespace {

// The bridge.json of `dir` as a JSON object, or null when it cannot be read.
boost::json::value read_bridge_state(const std::filesystem::path& file)
{
    InputFileStream in(file);
    if (!in)
        return nullptr;
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    auto state = boost::json::parse(text.str(), ec);
    // Broken JSON and valid JSON of another kind, such as an array, both become null, so callers
    // need only one check.
    return ec || !state.is_object() ? boost::json::value(nullptr) : state;
}

}  // namespace

// Closing the descriptor releases the lock. bridge.json is left alone here.
BridgeFile::~BridgeFile()
{
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
BridgeFile::BridgeFile(BridgeFile&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)), file_(std::move(other.file_)), token_(std::move(other.token_))
{
}

BridgeFile& BridgeFile::operator=(BridgeFile&& other) noexcept
{
    if (this != &other) {
        // A lock already held is given up before the other one is taken over; otherwise its
        // descriptor would leak and stay locked.
        if (lock_fd_ >= 0)
            ::close(lock_fd_);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
        file_ = std::move(other.file_);
        token_ = std::move(other.token_);
    }
    return *this;
}

std::optional<PublishedBridge> BridgeFile::read_published(const std::filesystem::path& data_dir)
{
    auto state = read_bridge_state(data_dir / "bridge.json");
    const auto* object = state.if_object();
    if (!object)
        return std::nullopt;
    const auto* port = object->if_contains("port");
    const auto* token = object->if_contains("token");
    // The range is checked before the narrowing to 16 bits, where 65536 would turn into 0.
    if (!port || !port->is_int64() || port->get_int64() < 1 || port->get_int64() > 65535 || !token ||
        !token->is_string() || token->get_string().empty())
        return std::nullopt;
    return PublishedBridge{static_cast<std::uint16_t>(port->get_int64()), std::string(token->get_string())};
}

Result<BridgeFile, InstanceClaimError> BridgeFile::claim(const std::filesystem::path& data_dir)
{
    auto refused = [](std::string message, bool held_elsewhere = false) {
        return tl::unexpected(InstanceClaimError{held_elsewhere, std::move(message)});
    };
    if (auto error = create_private_directories(data_dir))
        return refused("cannot create the data directory " + data_dir.string() + ": " + error.message());
    // Owns the descriptor from the moment it is opened, so each refusal below closes it on return.
    BridgeFile claimed;
    claimed.file_ = data_dir / "bridge.json";
    auto lock_path = data_dir / "bridge.lock";
    // O_CLOEXEC keeps a program started later from inheriting the descriptor and holding the lock
    // after this process ends. O_NOFOLLOW makes the open fail if bridge.lock is a symbolic link.
    claimed.lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (claimed.lock_fd_ < 0)
        return refused("cannot open " + lock_path.string() + ": " + std::strerror(errno));
    // LOCK_NB makes the call return at once. EWOULDBLOCK means that another holder exists, and
    // other errors are reported without setting held_elsewhere.
    if (::flock(claimed.lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return refused("cannot lock " + lock_path.string() + ": " + std::strerror(errno));
        std::string where;
        // The holder may not have published its address yet, and then the message simply leaves it
        // out.
        if (auto published = read_published(data_dir))
            where = " at http://127.0.0.1:" + std::to_string(published->port);
        return refused("Quillmarrow is already running" + where + " with the data directory " + data_dir.string() +
                           "; quit it first, or start this one with another QUILLMARROW_DATA_DIR",
                       true);
    }
    return claimed;
}

Result<void, std::string> BridgeFile::publish(std::uint16_t port, const std::string& token)
{
    boost::json::object state;
    state["port"] = port;
    state["token"] = token;
    auto written = write_file_atomically(file_, boost::json::serialize(state), 0600);
    if (!written)
        return tl::unexpected("cannot write " + file_.string() + ": " + written.error().message());
    // Remembered only after a successful write, since withdraw uses it to recognise the file as
    // its own.
    token_ = token;
    return {};
}

void BridgeFile::withdraw()
{
    // Does nothing before a successful publish or on a second call, because the token is cleared
    // at the end.
    if (file_.empty() || token_.empty())
        return;
    // Only our own address goes, even though the lock keeps others out.
    auto state = read_bridge_state(file_);
    const auto* object = state.if_object();
    const auto* saved = object ? object->if_contains("token") : nullptr;
    if (saved && saved->is_string() && saved->get_string() == token_) {
        // Removal is best effort: an error is dropped, and the token is forgotten all the same.
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
    }
    token_.clear();
}

}  // namespace qm::shell
