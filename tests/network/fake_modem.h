// A scripted modem behind a pseudo-terminal (raw mode): it reads command lines and answers
// each with the scripted reply, in pieces with delays, or stays silent.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class fake_modem {
public:
    struct answer {
        std::vector<std::string> pieces; // written one after another
        int delay_ms = 0;                // before each piece
    };
    fake_modem();
    ~fake_modem();
    const std::string& port() const { return port_; }
    // The answer to a command line (without its CR LF); a command with none gets silence.
    void on(const std::string& command, answer reply);
    std::vector<std::string> commands() const;

private:
    void serve();
    int master_ = -1;
    int slave_keep_ = -1;
    std::string port_;
    mutable std::mutex mutex_;
    std::map<std::string, answer> script_;
    std::vector<std::string> seen_;
    std::atomic<bool> stop_{false};
    std::thread server_;
};
