// Runs tools/lsquic_peer as a child process and reads the port it prints.
// Shared by the kit's tests and its benchmark; LSQUIC_PEER_PATH names the
// program unless SetProgram names another that prints "port N" first.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifndef LSQUIC_PEER_PATH
#define LSQUIC_PEER_PATH ""
#endif

extern char **environ;

namespace kitpeer {

class PeerProcess
{
public:
    // stdin_data, when given, goes to the program's standard input; quiet
    // sends its standard error to /dev/null.
    // keep_output leaves the program's standard output open for ReadLine.
    bool Start(const std::vector<std::string> &args, const std::string &stdin_data = {},
               bool quiet = false, bool keep_output = false)
    {
        int out[2], in[2] = { -1, -1 };
        if (pipe(out) != 0)
            return false;
        if (!stdin_data.empty() && pipe(in) != 0)
        {
            close(out[0]);
            close(out[1]);
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        if (in[0] >= 0)
        {
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
            posix_spawn_file_actions_addclose(&fa, in[1]);
        }
        if (quiet)
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::string path = program_;
        std::vector<std::string> copy = args;
        std::vector<char *> argv;
        argv.push_back(path.data());
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        bool input_ok = true;
        if (in[0] >= 0)
        {
            close(in[0]);
            input_ok = rc != 0 || write(in[1], stdin_data.data(), stdin_data.size())
                                                        == (ssize_t) stdin_data.size();
            close(in[1]);
        }
        if (rc != 0 || !input_ok)
        {
            close(out[0]);
            if (rc == 0)
                Stop();
            pid_ = -1;
            return false;
        }
        // First line: "port N"
        std::string line;
        char c;
        struct pollfd pfd = { out[0], POLLIN, 0 };
        while (line.find('\n') == std::string::npos && poll(&pfd, 1, 20000) > 0
               && read(out[0], &c, 1) == 1)
            line += c;
        if (keep_output)
            out_ = out[0];
        else
            close(out[0]);
        return sscanf(line.c_str(), "port %d", &port_) == 1 && port_ > 0;
    }

    // Exit status, or -1 when it died of a signal or had to be stopped.
    // cpu_seconds, when given, gets the user and system time of the exited
    // program.
    int Wait(double seconds, double *cpu_seconds = nullptr)
    {
        const double end = Monotonic() + seconds;
        while (pid_ > 0 && Monotonic() < end)
        {
            int status;
            struct rusage ru;
            if (wait4(pid_, &status, WNOHANG, &ru) == pid_)
            {
                pid_ = -1;
                if (cpu_seconds)
                    *cpu_seconds = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6
                                 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(2000);
        }
        Stop();
        return -1;
    }

    void SetProgram(const std::string &path) { program_ = path; }
    pid_t pid() const { return pid_; }

    // Reads output lines (with keep_output) until one contains text;
    // false at end of output or after seconds.
    bool ReadLine(const std::string &text, double seconds, std::string *line = nullptr)
    {
        const double end = Monotonic() + seconds;
        std::string cur;
        char c;
        while (out_ >= 0)
        {
            const int left = static_cast<int>((end - Monotonic()) * 1000);
            struct pollfd pfd = { out_, POLLIN, 0 };
            if (left <= 0 || poll(&pfd, 1, left) <= 0 || read(out_, &c, 1) != 1)
                return false;
            if (c != '\n')
            {
                cur += c;
                continue;
            }
            if (cur.find(text) != std::string::npos)
            {
                if (line)
                    *line = cur;
                return true;
            }
            cur.clear();
        }
        return false;
    }

    void Stop()
    {
        if (out_ >= 0)
        {
            close(out_);
            out_ = -1;
        }
        if (pid_ > 0)
        {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    ~PeerProcess() { Stop(); }
    int port() const { return port_; }

private:
    static double Monotonic()
    {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec + ts.tv_nsec / 1e9;
    }

    pid_t pid_ = -1;
    int port_ = 0;
    int out_ = -1;
    std::string program_ = LSQUIC_PEER_PATH;
};

}  // namespace kitpeer
