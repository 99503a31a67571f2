// Code-signing checks: requirements, the running code of a request's sender,
// validity against a requirement and the signing information. Failures are
// logged and thrown as std::system_error in the "security" category.
#pragma once
#include <string>
#include <system_error>
#include "mcom/CFRef.h"
#include "mcom/FilePath.h"
#include "platform/Security.h"
#include "platform/mach.h"

namespace mcom {

class security_category_impl : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};
const std::error_category& security_category() noexcept;

struct SigningInformation {
    std::string identifier;
    FilePath mainExecutable;
    std::string teamIdentifier;
};

// The requirement that admits the converter application.
std::string clientRequirementText(const std::string& bundleIdentifier, const std::string& teamIdentifier);

CFRef<SecRequirementRef> makeRequirement(const std::string& text);
CFRef<SecCodeRef> guestCodeForProcess(const audit_token_t& token);
void checkCodeValidity(SecCodeRef code, SecRequirementRef requirement);
void checkClientCode(SecCodeRef code, const std::string& bundleIdentifier, const std::string& teamIdentifier);
SigningInformation copySigningInformation(SecCodeRef code);
CFRef<SecStaticCodeRef> staticCodeForPath(const FilePath& path);
void checkStaticCodeValidity(SecStaticCodeRef code, SecRequirementRef requirement);
void checkClientStaticCode(SecStaticCodeRef code, const std::string& bundleIdentifier,
                           const std::string& teamIdentifier);

} // namespace mcom
