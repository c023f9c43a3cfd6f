/*
 * Converts text between UTF-8 and UTF-16, turns system error codes into messages, writes whole
 * buffers to handles and manages owner-only access to files. The access part rests on one rule:
 * the current user, SYSTEM and the Administrators may be granted access. OwnerOnly builds that
 * rule as a security descriptor, restrict_to_owner puts its DACL on an existing file, and
 * is_owner_only reads a file's DACL back and checks its entries. Both start from the current
 * user's SID, so when the process token cannot be read, no descriptor is built and the check
 * answers false.
 */
#include "platform/win_api.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>

namespace certnook::platform::win {
namespace {

// Kept in the text form that ConvertSidToStringSidW produces, so is_owner_only can compare
// strings.
constexpr std::wstring_view kSystemSid = L"S-1-5-18";
constexpr std::wstring_view kAdministratorsSid = L"S-1-5-32-544";

// The current user's SID as text ("S-1-5-21-..."), or "" when the token cannot be read.
std::wstring current_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    // This call has no buffer and only fetches the needed size; its failure is expected, and a
    // size left at 0 skips the real query below.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<BYTE[]> buf(new BYTE[size ? size : 1]);
    std::wstring out;
    if (size && GetTokenInformation(token, TokenUser, buf.get(), size, &size)) {
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &text)) {
            out = text;
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return out;
}

}  // namespace

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The first call measures and the second fills. The length is passed explicitly, so the view
    // needs no terminator and `n` counts none.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::string error_text(DWORD code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system stores its own buffer's address through the cast pointer, to
    // be released with LocalFree. IGNORE_INSERTS leaves placeholders such as %1 as text, since no
    // arguments are supplied.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "error " + std::to_string(code);
    return narrow(text);
}

std::string last_error(const std::string& op) {
    return op + ": " + error_text(GetLastError());
}

bool write_handle(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5
        // GiB is offered as 1, 1 and 0.5.
        DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        DWORD n = 0;
        if (!WriteFile(h, data.data(), chunk, &n, nullptr)) return false;
        // Advances by what was really written, so a short write continues from where it stopped.
        data.remove_prefix(n);
    }
    return true;
}

OwnerOnly::OwnerOnly() {
    std::wstring sid = current_user_sid();
    // descriptor_ stays null here, which is how get() and descriptor() report the failure.
    if (sid.empty()) return;
    // P: not inherited from the folder; full access for this user, and for SYSTEM and the
    // Administrators as root has it to a 0600 file: a service (LocalSystem) reads what an
    // administrator wrote for it, and the other way round.
    std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")(A;;GA;;;SY)(A;;GA;;;BA)";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor_, nullptr))
        descriptor_ = nullptr;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

OwnerOnly::~OwnerOnly() {
    if (descriptor_) LocalFree(descriptor_);
}

bool restrict_to_owner(const std::wstring& path) {
    OwnerOnly owner;
    if (!owner.descriptor()) return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // `dacl` points into the descriptor that `owner` holds, so `owner` has to live until the DACL
    // is applied.
    if (!GetSecurityDescriptorDacl(owner.descriptor(), &present, &dacl, &defaulted)) return false;
    // The API takes a non-const string pointer, hence the copy.
    std::wstring p = path;
    return SetNamedSecurityInfoW(p.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

bool is_owner_only(const std::wstring& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring p = path;
    if (GetNamedSecurityInfoW(p.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    bool owner_only = false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    std::wstring sid = current_user_sid();
    // A null DACL would grant everyone access, so it counts as not owner-only. An empty but
    // protected one passes the loop, as it grants nobody anything.
    if (dacl && GetSecurityDescriptorControl(sd, &control, &revision) &&
        (control & SE_DACL_PROTECTED) && !sid.empty()) {
        owner_only = true;
        for (DWORD i = 0; i < dacl->AceCount && owner_only; ++i) {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace)) {
                owner_only = false;
                break;
            }
            auto* header = static_cast<ACE_HEADER*>(ace);
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // denials narrow further
            PSID who = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
            LPWSTR text = nullptr;
            if (!ConvertSidToStringSidW(who, &text)) {
                owner_only = false;
                break;
            }
            owner_only = sid == text || std::wstring_view(text) == kSystemSid ||
                         std::wstring_view(text) == kAdministratorsSid;
            LocalFree(text);
        }
    }
    // `dacl` and its entries lie inside `sd`, so it is released only after the loop.
    LocalFree(sd);
    return owner_only;
}

long long filetime_to_unix_ns(long long ticks) {
    constexpr long long kEpochDelta = 116444736000000000LL;  // 1601-01-01 to 1970-01-01
    // 116444736010000000 ticks are 10000000 past the Unix epoch; times 100 that makes 1000000000
    // ns, one second.
    return (ticks - kEpochDelta) * 100;
}

}  // namespace certnook::platform::win
