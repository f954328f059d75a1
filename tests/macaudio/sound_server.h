// A private sound server for tests and benchmarks: PulseAudio, or PipeWire
// with its PulseAudio server, in a runtime directory of its own (set as
// XDG_RUNTIME_DIR in this process, so that libpulse finds it), started on
// demand and killed by its process id (PipeWire: its process group) at the
// end. Null sinks are loaded and unloaded through pactl.
#ifndef DRAVIK_TESTS_SOUND_SERVER_H
#define DRAVIK_TESTS_SOUND_SERVER_H

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace sound_test {

enum class ServerKind { PulseAudio, PipeWire };

inline const char *server_name(ServerKind kind) {
    return kind == ServerKind::PulseAudio ? "PulseAudio" : "PipeWire";
}

class SoundServer {
   public:
    explicit SoundServer(ServerKind kind) : kind_(kind) {}
    SoundServer(const SoundServer &) = delete;
    SoundServer &operator=(const SoundServer &) = delete;
    ~SoundServer() {
        stop();
        std::error_code ignored;
        if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ignored);
    }

    ServerKind kind() const { return kind_; }

    // Starts the server and waits until it serves clients (PipeWire: its
    // session manager too, which links streams and picks the default sink).
    // Returns "" or why it cannot run here.
    std::string start() {
        if (const char *missing = missing_program()) return std::string(missing) + " is not installed";
        if (runtime_.empty()) {
            char pattern[] = "/tmp/dravik-server-XXXXXX";
            if (!mkdtemp(pattern)) return "no temporary directory";
            runtime_ = pattern;
            chmod(runtime_.c_str(), 0700);
            if (kind_ == ServerKind::PipeWire && !write_session_manager_config())
                return "cannot write WirePlumber's configuration";
        }
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", (runtime_ + "/pulse").c_str(), 1);
        unsetenv("PULSE_SERVER");
        unlink(session_manager_pid_file().c_str());
        const std::string script = pipewire_script(getpid());  // made before the fork: the child only execs
        pid_ = fork();
        if (pid_ < 0) return "fork failed";
        if (pid_ == 0) run_server(script.c_str());
        setpgid(pid_, pid_);  // as the child does, so that stop() finds the group at once
        // A loaded two-core machine under a sanitizer takes seconds to bring
        // a server group up; the deadline only bounds a server that never will.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pactl("info") && session_manager_ready()) return "";
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return std::string(server_name(kind_)) + " exited at start";
            }
            if (const std::string why = session_manager_failure(); !why.empty()) {
                stop();
                return why;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
        return std::string(server_name(kind_)) + " did not serve clients within 60 s";
    }

    // Kills the server, as when a sound server goes away under its clients.
    void stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);  // its own process group (PipeWire: the bus, PipeWire and its servers)
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        // PipeWire's processes die after the group's leader: wait until the
        // server no longer answers.
        for (int i = 0; i < 100 && pactl("info"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A killed server's sockets stay behind, and a restart makes new
        // ones: PipeWire's must go now, or the restart's session manager
        // would find the old socket, connect before the new server listens,
        // and exit.
        if (runtime_.empty()) return;
        for (const char *socket : {"/pulse/native", "/pipewire-0", "/pipewire-0-manager"})
            unlink((runtime_ + socket).c_str());
    }

    // Runs `pactl arguments` against this server; true when it succeeds.
    bool pactl(const std::string &arguments) const {
        return system(("pactl " + arguments + " >/dev/null 2>&1").c_str()) == 0;
    }

    // Loads a null sink (mono PCM16 at `rate`) described as `description`
    // (no quotes in it); returns its module index, or -1.
    int loadNullSink(const std::string &name, const std::string &description, int rate = 48000) const {
        const std::string command = "pactl load-module module-null-sink sink_name=" + name +
                                    " rate=" + std::to_string(rate) + " channels=1 format=s16le" +
                                    " \"sink_properties=\\\"device.description='" + description +
                                    "'\\\"\" 2>/dev/null";
        FILE *pipe = popen(command.c_str(), "r");
        if (!pipe) return -1;
        int index = -1;
        if (fscanf(pipe, "%d", &index) != 1) index = -1;
        if (pclose(pipe) != 0 || index < 0) return -1;
        // PipeWire publishes the sink's monitor a little after the sink.
        for (int i = 0; i < 200 && !pactl("list short sources | awk '$2 == \"" + name +
                                          ".monitor\" {found = 1} END {exit !found}'");
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return index;
    }

    bool unloadModule(int index) const { return pactl("unload-module " + std::to_string(index)); }

   private:
    const char *missing_program() const {
        static const char *const pulseaudio[] = {"/usr/bin/pulseaudio", "/usr/bin/pactl", nullptr};
        static const char *const pipewire[] = {"/usr/bin/pipewire",
                                               "/usr/bin/wireplumber",
                                               "/usr/bin/pipewire-pulse",
                                               "/usr/bin/dbus-run-session",
                                               "/usr/bin/pactl",
                                               "/usr/bin/pw-metadata",
                                               nullptr};
        for (const char *const *p = kind_ == ServerKind::PulseAudio ? pulseaudio : pipewire; *p; ++p)
            if (access(*p, X_OK) != 0) return *p;
        return nullptr;
    }

    // WirePlumber's configuration: its defaults but the Bluetooth monitor,
    // whose logind plugin needs systemd's run-time folders (a login
    // session) and makes WirePlumber exit at start without them, as in a
    // container or a chroot. A file of the same name as a system one
    // replaces it.
    bool write_session_manager_config() const {
        const std::string dir = runtime_ + "/config/wireplumber/bluetooth.lua.d";
        std::error_code error;
        std::filesystem::create_directories(dir, error);
        FILE *file = fopen((dir + "/90-enable-all.lua").c_str(), "w");
        if (!file) return false;
        fputs("-- Test servers have no Bluetooth devices and no login session.\n", file);
        return fclose(file) == 0;
    }

    std::string session_manager_pid_file() const { return runtime_ + "/wireplumber.pid"; }
    std::string session_manager_log() const { return runtime_ + "/wireplumber.log"; }

    // WirePlumber publishes the "default" metadata once its policy runs.
    bool session_manager_ready() const {
        if (kind_ == ServerKind::PulseAudio) return true;
        return system("pw-metadata -n default 0 2>/dev/null | grep -q '^Found'") == 0;
    }

    // Why WirePlumber is gone, with the last line it wrote; "" while it runs
    // or has not started yet.
    std::string session_manager_failure() const {
        if (kind_ == ServerKind::PulseAudio) return "";
        FILE *file = fopen(session_manager_pid_file().c_str(), "r");
        if (!file) return "";
        int pid = 0;
        const bool read = fscanf(file, "%d", &pid) == 1;
        fclose(file);
        if (!read || pid <= 0 || kill(pid, 0) == 0) return "";
        std::string last, line;
        if (FILE *log = fopen(session_manager_log().c_str(), "r")) {
            char buffer[512];
            while (fgets(buffer, sizeof buffer, log)) {
                line = buffer;
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
                if (!line.empty()) last = line;
            }
            fclose(log);
        }
        return "WirePlumber exited at start" + (last.empty() ? std::string() : ": " + last);
    }

    // The PipeWire servers' shell script, for a test process `testPid`.
    static std::string pipewire_script(pid_t testPid) {
        return "pipewire & i=0; while [ ! -S \"$XDG_RUNTIME_DIR/pipewire-0\" ] && [ $i -lt 1200 ]; do "
               "sleep 0.05; i=$((i+1)); done; "
               "XDG_CONFIG_HOME=\"$XDG_RUNTIME_DIR/config\" wireplumber "
               "2>\"$XDG_RUNTIME_DIR/wireplumber.log\" & "
               "echo $! >\"$XDG_RUNTIME_DIR/wireplumber.pid\"; pipewire-pulse & "
               "while kill -0 " +
               std::to_string(testPid) + " 2>/dev/null; do sleep 1; done; kill -KILL 0";
    }

    // In the child: becomes the server (never returns).
    [[noreturn]] void run_server(const char *pipewireScript) const {
        // The server must neither outlive the test nor hold the test
        // runner's output open.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setpgid(0, 0);
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (kind_ == ServerKind::PulseAudio) {
            execl("/usr/bin/pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                  "--disallow-exit", "--log-target=stderr", "--log-level=error", "-L",
                  "module-native-protocol-unix", nullptr);
        } else {
            // PipeWire first, then its session manager and its PulseAudio
            // server, once PipeWire's socket is there; all on a private bus.
            // The death signal reaches only dbus-run-session, so the shell
            // ends the whole group itself once the test process is gone (a
            // test that aborts never runs stop()).
            execl("/usr/bin/dbus-run-session", "dbus-run-session", "--", "/bin/sh", "-c", pipewireScript,
                  nullptr);
        }
        _exit(127);
    }

    const ServerKind kind_;
    pid_t pid_ = -1;
    std::string runtime_;
};

}  // namespace sound_test

#endif
