// Helpers of the web server tests: an in-process server on free loopback ports
// with default settings, raw HTTP exchanges and external peers (curl, ffmpeg)
// run without a shell.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// Starts the process's web server once, on two free ports, with default settings.
struct web_test_server {
    static void start();
    static int port;        // the first listening port
    static int second_port; // the http_port one
};

// Switches on every live output (TS, FLV, HLS, private, JPEG, MJPEG, fMP4) of every
// stream: a live route of a switched-off output refuses its viewers.
void enable_every_live_output();

// Runs argv, returns its exit status; standard output into out (when given).
int run_program(const std::vector<std::string>& argv, std::string* out = nullptr, std::string* err = nullptr);

// A connected loopback TCP socket, or -1.
int connect_loopback(int port);
// Sends the bytes; false on failure.
bool send_all(int fd, const std::string& bytes);
// Reads until the peer closes, length bytes arrived or the time-out (ms) passes.
std::string read_some(int fd, size_t length, int timeout_ms);
// Reads one HTTP response: the head and Content-Length bytes of body.
std::string read_response(int fd, int timeout_ms = 3000);
// One request on a fresh connection; the first response.
std::string http_exchange(int port, const std::string& request);
// Status code from curl with extra arguments for the URL path.
int curl_status(const std::string& path, const std::vector<std::string>& extra = {});

std::string url(const std::string& path);

// The whole file; empty when it cannot be read.
std::string file_bytes(const std::string& path);
const uint8_t* bytes_of(const std::string& s);
