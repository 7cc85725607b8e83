// The libcurl peer of the upload benchmarks: the upload the back-end client
// makes of a new file (the file's hash, the same headers, the file streamed
// from disk) over one handle, so one reused connection; and the random files
// they upload.
#pragma once

#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testbed/Codec.h"
#include "testbed/Wire.h"

namespace benchcurl {

namespace fs = std::filesystem;

// The file's SHA-256 as lower-case hex, read in 2 MiB pieces.
inline std::string FileSha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(2 << 20);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    while (in) {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        EVP_DigestUpdate(context, buffer.data(), size_t(in.gcount()));
    }
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    return testbed::HexDigest(digest);
}

inline size_t ReadFile(char* buffer, size_t size, size_t count, void* file) {
    return std::fread(buffer, 1, size * count, static_cast<std::FILE*>(file));
}

inline size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// The peer: one libcurl handle, so one connection reused for every upload.
class CurlDriver {
public:
    explicit CurlDriver(std::string endpoint = "bench-peer")
        : m_curl(curl_easy_init()), m_endpoint(std::move(endpoint)) {}
    ~CurlDriver() { curl_easy_cleanup(m_curl); }

    // For an HTTPS testbed: the CA its certificate is checked against.
    void SetCaFile(const std::string& caFile) {
        curl_easy_setopt(m_curl, CURLOPT_CAINFO, caFile.c_str());
    }

    // The upload the client makes of a new file into a folder: 200 or the
    // failure.
    int Upload(const std::string& url, const std::string& token, const std::string& path,
               uint64_t folderId) {
        const uint64_t size = fs::file_size(path);
        const std::string name = fs::path(path).filename().string();
        const std::vector<std::string> headers = {
            "Authorization: " + token,
            "x-kavora-endpointid: " + m_endpoint,
            "Content-Type: binary/octet-stream",
            "Accept: application/x-protobuf",
            "x-kavora-filename: " + testbed::Base64Encode(name),
            "x-kavora-folder: " + std::to_string(folderId),
            "x-kavora-modtime: " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                      fs::last_write_time(path).time_since_epoch())
                                                      .count()),
            "x-kavora-filehash: SHA256 " + FileSha256(path),
            "x-kavora-filesize: " + std::to_string(size),
            "Expect:",
        };
        curl_slist* list = nullptr;
        for (const std::string& h : headers) {
            list = curl_slist_append(list, h.c_str());
        }
        std::FILE* file = std::fopen(path.c_str(), "rb");
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(m_curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(m_curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
        curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, &ReadFile);
        curl_easy_setopt(m_curl, CURLOPT_READDATA, file);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &Discard);
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, list);
        const CURLcode rc = curl_easy_perform(m_curl);
        curl_slist_free_all(list);
        std::fclose(file);
        if (rc != CURLE_OK) {
            return -1;
        }
        long status = 0;
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
        return int(status);
    }

private:
    CURL* m_curl;
    std::string m_endpoint;
};

inline void WriteRandom(const std::string& path, uint64_t bytes, uint32_t seed) {
    std::mt19937_64 random(seed);
    std::vector<uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary);
    for (uint64_t written = 0; written < bytes;) {
        for (uint64_t& v : block) {
            v = random();
        }
        const uint64_t n = std::min<uint64_t>(bytes - written, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
        written += n;
    }
}

}  // namespace benchcurl
