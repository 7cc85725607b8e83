// The test CA and the server certificate of the HTTPS port: made at the first
// start into the state folder and reused by later starts, so that a client's
// settings can name the CA file once.
#pragma once

#include <string>

namespace testbed {

struct TlsFiles {
    std::string caFile;
    std::string certFile;
    std::string keyFile;
};

bool EnsureCertificates(const std::string& folder, TlsFiles* files, std::string* error);

}  // namespace testbed
