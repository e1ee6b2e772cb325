/*
 * Runs the Python fault proxy as a child process in front of an S3 port and steers it through a
 * rules file: fail writes one method, count and status line, heal empties it, and faults_sent
 * counts the proxy's log lines that begin with "fault ".
 */
#include "fault_proxy.h"

#include <regex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace tw::reliability::fault {

S3FaultProxy::S3FaultProxy(int upstream_port) : rules_(dir_.path() / "rules") {
    // Creates the rules file, empty, before the proxy is given its path.
    heal();
    process_ = std::make_unique<test::ServerProcess>(
        std::vector<std::string>{"/usr/bin/python3", TW_FAULT_PROXY, std::to_string(upstream_port), rules_.string()},
        dir_.path() / "proxy.log");
    port_ = process_->wait_for(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"));
}

S3FaultProxy::~S3FaultProxy() { process_->stop(); }

void S3FaultProxy::fail(const std::string& method, int count, int status) {
    test::write_text(rules_, fmt::format("{} {} {}\n", method, count, status));
}

void S3FaultProxy::heal() { test::write_text(rules_, ""); }

int S3FaultProxy::faults_sent() const {
    std::istringstream lines(process_->log_text());
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        count += line.starts_with("fault ") ? 1 : 0;
    }
    return count;
}

}  // namespace tw::reliability::fault
