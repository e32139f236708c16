// A private D-Bus session bus for a test: a dbus-daemon on a socket in a
// fresh directory, and a dbus-monitor process writing every message it sees
// to a file, so that a test can count the calls a program under test placed.
// Both processes are ended by the destructor. Belongs to the test thread.
#pragma once

#include "tests/support/progrun.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

class SessionBus {
  public:
    SessionBus() {
        char tmpl[] = "/tmp/kesto-bus-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        address_ = "unix:path=" + dir_ + "/bus";
        daemon_ = std::make_unique<progrun::Child>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=" + address_},
            dir_, "/dev/null", dir_ + "/daemon.err");
        if (!WaitUntil([&] {
                struct stat st {};
                return stat((dir_ + "/bus").c_str(), &st) == 0;
            }))
            return;
        monitor_ = std::make_unique<progrun::Child>(
            std::vector<std::string>{"/usr/bin/dbus-monitor", "--address", address_}, dir_,
            dir_ + "/monitor.txt", dir_ + "/monitor.err");
        // The monitor shows its own NameAcquired once it listens.
        ready_ = WaitUntil([&] { return Seen().find("NameAcquired") != std::string::npos; });
    }
    ~SessionBus() {
        monitor_.reset();
        daemon_.reset();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // True when dbus-daemon runs and the monitor listens.
    bool Ready() const { return ready_; }
    const std::string& Address() const { return address_; }
    // Everything the monitor printed so far.
    std::string Seen() const {
        std::ifstream in(dir_ + "/monitor.txt");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The Notify calls to the notification service seen so far, each with
    // the lines of its arguments.
    std::vector<std::string> NotifyCalls() const {
        // Each message starts a line; its arguments follow on indented lines.
        std::vector<std::string> blocks;
        std::istringstream in(Seen());
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            if (line[0] != ' ' || blocks.empty())
                blocks.push_back(line + "\n");
            else
                blocks.back() += line + "\n";
        }
        std::vector<std::string> calls;
        for (const std::string& b : blocks)
            if (b.starts_with("method call") &&
                b.find("interface=org.freedesktop.Notifications; member=Notify") !=
                    std::string::npos)
                calls.push_back(b);
        return calls;
    }

  private:
    static bool WaitUntil(const auto& done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    std::string dir_, address_;
    std::unique_ptr<progrun::Child> daemon_, monitor_;
    bool ready_ = false;
};
