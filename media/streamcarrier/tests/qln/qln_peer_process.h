// tools/qln_peer in a process of its own, driven through its standard input
// and output, for the tests that put the far end of an overlay session there.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qlntest {

// The peer process; ends when its standard input closes.
struct Peer {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;  // the peer's standard error, when asked for
    uint16_t port = 0;
    explicit Peer(bool v6, std::vector<std::string> extra = {}, bool captureErr = false) {
        int toPeer[2], fromPeer[2], errPipe[2] = {-1, -1};
        if (pipe(toPeer) != 0 || pipe(fromPeer) != 0) return;
        if (captureErr && pipe(errPipe) != 0) return;
        std::vector<std::string> args{"qln_peer"};
        if (v6) args.push_back("--ipv6");
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(toPeer[0], 0);
            dup2(fromPeer[1], 1);
            if (captureErr) {
                dup2(errPipe[1], 2);
                close(errPipe[0]);
            }
            close(toPeer[1]);
            close(fromPeer[0]);
            execv(QLN_PEER_PATH, argv.data());
            _exit(127);
        }
        close(toPeer[0]);
        close(fromPeer[1]);
        if (captureErr) {
            close(errPipe[1]);
            err = errPipe[0];
        }
        in = toPeer[1];
        out = fromPeer[0];
        std::string line;
        if (ReadLine(line, 5000)) port = static_cast<uint16_t>(atoi(line.c_str()));
    }
    // One line of the peer's standard output, waiting at most timeoutMs for it.
    bool ReadLine(std::string& line, int timeoutMs) {
        line.clear();
        pollfd p{out, POLLIN, 0};
        char c;
        while (poll(&p, 1, timeoutMs) == 1) {
            if (read(out, &c, 1) != 1) return false;
            if (c == '\n') return true;
            line += c;
        }
        return false;
    }
    int Stop() {
        if (pid <= 0) return -1;
        close(in);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            pid = -1;
            close(out);
            return -1;
        }
        pid = -1;
        close(out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Peer() {
        if (pid > 0) Stop();
        if (err >= 0) close(err);
    }
    // Everything the peer wrote to standard error; call after Stop.
    std::string ErrText() {
        std::string text;
        char buf[512];
        ssize_t n;
        while (err >= 0 && (n = read(err, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        return text;
    }
};

}  // namespace qlntest
