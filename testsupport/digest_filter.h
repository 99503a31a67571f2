// md5sum and sha256sum as in-process filters for RunLine: a tool's output is
// hashed as it arrives, and the line they print ("<hex>  -") is the result.
#pragma once
#include <openssl/evp.h>
#include <memory>
#include <string>
#include "toolrun.h"

namespace testsupport {

class DigestFilter final : public Filter {
public:
    explicit DigestFilter(const EVP_MD* md) : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx, md, nullptr); }
    ~DigestFilter() override { EVP_MD_CTX_free(m_ctx); }
    DigestFilter(const DigestFilter&) = delete;
    DigestFilter& operator=(const DigestFilter&) = delete;
    void Write(const char* data, size_t size) override { EVP_DigestUpdate(m_ctx, data, size); }
    std::string Finish() override {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(m_ctx, d, &n);
        static const char* hex = "0123456789abcdef";
        std::string s;
        for (unsigned i = 0; i < n; ++i) {
            s += hex[d[i] >> 4];
            s += hex[d[i] & 15];
        }
        return s + "  -\n";
    }

private:
    EVP_MD_CTX* m_ctx;
};

inline std::unique_ptr<Filter> DigestFilterFor(const std::string& program) {
    if (program == "md5sum") return std::make_unique<DigestFilter>(EVP_md5());
    if (program == "sha256sum") return std::make_unique<DigestFilter>(EVP_sha256());
    return nullptr;
}

// RunCommand for lines that may pipe into md5sum or sha256sum.
inline int RunHashing(const std::string& cmd, std::string* output = nullptr) {
    return RunLine(cmd + " 2>/dev/null", output, DigestFilterFor);
}

} // namespace testsupport
