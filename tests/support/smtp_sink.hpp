// A real SMTP server on 127.0.0.1 (port chosen by the system) that records every accepted
// message: tests/support/smtp_sink.py run by Debian's python3 with aiosmtpd.
//
//   zd::test::SmtpSink sink({.auth = "user:pw", .starttls = true});
//   ... deliver to 127.0.0.1:sink.port(), trusting sink.ca_file() ...
//   auto msgs = sink.wait_for(1);
//   sink.refuse("451 4.3.0 try again later");   // every DATA is refused until accept()
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/server.hpp"

namespace zd::test {

struct SinkOptions {
    // "user:password": AUTH PLAIN is required (LOGIN is not offered).
    std::optional<std::string> auth = std::nullopt;
    // STARTTLS offered and required, with a certificate for 127.0.0.1 from a fresh test CA.
    bool starttls = false;
    // TLS from the first byte instead.
    bool implicit_tls = false;
};

class SmtpSink {
public:
    explicit SmtpSink(SinkOptions options = {});
    ~SmtpSink();
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    std::uint16_t port() const { return port_; }
    // The test CA's certificate (TLS modes only).
    std::string ca_file() const;
    // Every DATA command answered with this reply (for example "550 5.1.1 no such user").
    void refuse(const std::string& reply);
    void accept();
    // The recorded messages: mail_from, rcpt_tos, tls, auth_login, headers (decoded),
    // raw_headers, subject (decoded), body (decoded), raw (base64 of the message as received).
    std::vector<nlohmann::json> messages() const;
    // Waits (polling the record file) until at least n messages are recorded or the timeout ends.
    std::vector<nlohmann::json> wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// Whether the sink can run here (python3 with aiosmtpd at /usr/bin/python3).
bool sink_available();

}  // namespace zd::test
