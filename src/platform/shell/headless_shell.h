#pragma once
// The headless back end of the window shell: no window on screen; the pages
// are served over HTTP on 127.0.0.1 to whatever browser opens them, the
// command bridge is `POST /ipc/<command>`, events go out over a WebSocket at
// `/events`, and windows and the tray are records.
//
// At start it takes its data directory's instance lock, writes `bridge.json`
// ({"port", "token"}, mode 0600) there and prints one line with the address
// and the token; every command, action and event connection must carry that
// token (bridge_server.h).

#include "platform/shell/window_shell.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace qm::shell {

class BridgeFile;
class BridgeServer;

struct HeadlessOptions {
    // Where bridge.json goes; created (0700) when missing.
    std::filesystem::path data_dir;
    // Port to listen on; none reads QUILLMARROW_BRIDGE_PORT (default 0: any
    // free port).
    std::optional<std::uint16_t> port;
    // Where the start line goes; null is standard output.
    std::ostream* announce = nullptr;
    // SIGINT and SIGTERM request an exit with code 0, so that the exit
    // handling runs; off where the process owns its signals elsewhere.
    bool handle_signals = true;
    // Connections served at once; none derives it from the open-file limit.
    std::optional<std::size_t> max_connections;
    // Runs on the parser thread before a large body is parsed; tests hold a
    // parse there to see that other calls go on meanwhile.
    std::function<void()> large_body_parse_hook;
    // The data folder's instance lock when the caller claimed it already
    // (start-up does, before anything else); otherwise the bridge claims it
    // when it opens.
    std::shared_ptr<BridgeFile> instance;
};

class HeadlessShell final : public WindowShell {
public:
    explicit HeadlessShell(HeadlessOptions options);
    ~HeadlessShell() override;

    Result<int, StartError> run(ApplicationContext context) override;

    void emit(std::string_view event, boost::json::value payload) override;
    void emit_to(std::string_view window_label, std::string_view event, boost::json::value payload) override;
    void request_exit(int code) override;

    Result<void, std::string> create_window(const WindowConfig& config) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    std::optional<WindowState> window_state(std::string_view label) const override;
    bool show_window(std::string_view label) override;
    bool hide_window(std::string_view label) override;
    Result<void, std::string> minimize_window(std::string_view label) override;
    Result<void, std::string> unminimize_window(std::string_view label) override;
    Result<void, std::string> set_window_maximized(std::string_view label, bool maximized) override;
    Result<void, std::string> focus_window(std::string_view label) override;
    Result<void, std::string> start_dragging(std::string_view label) override;
    Result<void, std::string> set_zoom(std::string_view label, double factor) override;
    Result<void, std::string> destroy_window(std::string_view label) override;
    std::optional<DisplayArea> main_display() const override;
    Result<void, std::string> create_tray(const TrayConfig& config, TrayMenuHandler handler) override;
    // Windows are records here: their geometry is kept and reported as set
    // (a new window at 0,0 with its configured size), moves are reported to
    // the window's listener, and the corner radius is recorded.
    Result<WindowGeometry, std::string> window_geometry(std::string_view label) const override;
    Result<PhysicalPoint, std::string> outer_position(std::string_view label) const override;
    Result<void, std::string> set_outer_position(std::string_view label, PhysicalPoint position) override;
    Result<void, std::string> set_inner_size(std::string_view label, double width, double height) override;
    Result<void, std::string> center_window(std::string_view label) override;
    Result<void, std::string> round_window_corners(std::string_view label, double radius) override;
    // Headless only: the recorded corner radius (none when never shaped).
    std::optional<double> corner_radius(std::string_view label) const;

    // Headless only: the display that main_display reports (none by default).
    void set_main_display(std::optional<DisplayArea> display);
    // Headless only: the tray as built, or none.
    std::optional<TrayConfig> tray() const;
    // Headless only: the run event "reopen", as a click on the dock icon gives.
    void reopen();

protected:
    void request_exit_without_code() override;

private:
    struct Records;
    std::unique_ptr<Records> records_;
    std::unique_ptr<BridgeServer> bridge_;
    bool started_ = false;
};

}  // namespace qm::shell
