// Disk-token files over arbitrary bytes, as the token of slot 1 meets them: it reads the record,
// loads the stored objects, logs in with the user PIN the seeds were made with (11111), reads every
// attribute of every object, then changes, stores and erases objects on the damaged file. Every
// step must end in a result code.

#include "SoftToken.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace nexa;

namespace {

// A private folder for the one file, removed when the fuzzer ends.
const std::string& tokenPath() {
    static const std::string path = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "disktoken.XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr)
            std::abort();
        static const std::string kept = folder;
        std::atexit([] { std::filesystem::remove_all(kept); });
        return folder + "/tok01";
    }();
    return path;
}

void writeFile(const uint8_t* data, size_t size) {
    int fd = ::open(tokenPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)))
        std::abort();
    ::close(fd);
}

void readEverything(SoftToken& token, CK_SESSION_HANDLE h, std::vector<CK_OBJECT_HANDLE>& found) {
    found.assign(40, 0);
    CK_ULONG count = 0;
    if (token.findObjectsInit(h, nullptr, 0) != CKR_OK ||
        token.findObjects(h, found.data(), found.size(), &count) != CKR_OK)
        std::abort();
    found.resize(count);
    for (CK_OBJECT_HANDLE o : found)
        for (CK_ATTRIBUTE_TYPE type = 0; type < 0x202; ++type) {
            CK_ATTRIBUTE t{type, nullptr, 0};
            if (token.getAttributeValue(h, o, &t, 1) != CKR_OK)
                continue;
            std::vector<unsigned char> value(t.ulValueLen);
            t.pValue = value.data();
            token.getAttributeValue(h, o, &t, 1);
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A block per directory entry at most.
    if (size > 40 * 4096)
        return 0;
    writeFile(data, size);
    SoftToken token({tokenPath()});
    CK_TOKEN_INFO info;
    token.getTokenInfo(1, &info);
    CK_SESSION_HANDLE h = 0;
    if (token.openSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK)
        return 0;
    std::vector<CK_OBJECT_HANDLE> found;
    readEverything(token, h, found);
    CK_UTF8CHAR pin[] = "11111";
    token.login(h, CKU_USER, pin, 5);
    readEverything(token, h, found);

    char label[] = "changed";
    CK_ATTRIBUTE rename{CKA_LABEL, label, 7};
    for (CK_OBJECT_HANDLE o : found)
        token.setAttributeValue(h, o, &rename, 1);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE stored[3] = {
        {CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_OBJECT_HANDLE o = 0;
    token.createObject(h, stored, 3, &o);
    for (CK_OBJECT_HANDLE f : found)
        token.destroyObject(h, f);
    token.logout(h);
    token.closeSession(h);
    return 0;
}
