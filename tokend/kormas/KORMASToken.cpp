/*
 * Recognises the card in the reader, publishes its certificates, keys and personal data as
 * records, and carries out the PIN commands. A probe reads the serial, loads the settings and
 * notes in CNSPresent, kDF_ds_root and dsMainFile what the card holds; establish later turns those
 * members into records, so it needs a probe to have run first. PIN commands go out through
 * sendPinCommand, which picks the plain or the protected exchange and keeps the status word. A
 * successful verifyPIN leaves the card held in a transaction, with mHeld remembering that hold for
 * unverifyPIN.
 */
#include "tokend/kormas/KORMASToken.h"

#include "tokend/kormas/KORMASError.h"
#include "tokend/kormas/KORMASRecord.h"

#include "pkcs11/core/module_conf.h"
#include "tokend/kit/Daemon.h"
#include "tokend/kit/Protocol.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace Tokend;
using Security::CssmError;

namespace {

const unsigned char idCardPath[] = {0x10, 0x00}, idCardFile[] = {0x10, 0x03};
const unsigned char cnsPath[] = {0x11, 0x00}, cnsCertificate[] = {0x11, 0x01};
const unsigned char dsRoot[] = {0x14, 0x00}, masterFile[] = {0x3F, 0x00};
const unsigned char dsMain[] = {0x81, 0x00};
// Indexed by PIN number. Entry 0 is a filler that checkPinNumber keeps out of reach; the callers
// add 0x80, so PIN 1 goes out as 0x90 and PIN 2 as 0x9A.
const unsigned char pinReference[] = {0, 0x10, 0x1A};

// Leading blanks, then trailing blanks, CRs and LFs.
std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    // For "\n" alone, begin is 0 and end is npos; end + 1 wraps to 0 and the result is empty.
    return text.substr(begin, end + 1 - begin);
}

// Must run before pinReference is indexed, as that table has entries for these two numbers and the
// filler only.
void checkPinNumber(int pinNum) {
    if (pinNum != 1 && pinNum != 2)
        throw CssmError(KORMAS_INVALID_PIN_NUMBER);
}

// Bounds the copy in putPin, whose field in the command is eight bytes wide.
void checkPinLength(size_t length) {
    if (length > 8)
        throw CssmError(KORMAS_INVALID_SAMPLE_VALUE);
}

// The PIN padded with FF to eight bytes.
void putPin(unsigned char* at, const unsigned char* pin, size_t length) {
    // The fill comes first so that the PIN overwrites its start: "12345" becomes 31 32 33 34 35 FF
    // FF FF.
    std::memset(at, 0xFF, 8);
    std::memcpy(at, pin, length);
}

}  // namespace

KORMASToken::KORMASToken() : PinToken(0), notifySocket(NEXA_KORMAS_NOTIFY_SOCKET) {
    session().open(SCARD_SCOPE_SYSTEM);
    nexa::ParseHex(NEXA_KORMAS_DS_KEY, dsKey.data(), dsKey.size());
    // A placeholder until probeCard builds the label from the prefix and the card's serial.
    name("CNS 0000000000000000");
}

KORMASToken::~KORMASToken() {
    OPENSSL_cleanse(dsKey.data(), dsKey.size());
}

// Assigns only the member the key names, so a key absent from the files keeps the value it had,
// even across probes. The switches compare with "yes" exactly; "Yes" or "1" turns them off.
void KORMASToken::setting(const std::string& key, const std::string& value) {
    if (key == "cachedspin")
        m_bCacheDsPin = value == "yes";
    else if (key == "disableds")
        m_bDisableDsApp = value == "yes";
    else if (key == "notify")
        m_bNotify = value == "yes";
    else if (key == "prefix")
        prefix = value.substr(0, 1023);
    else if (key == "notifysocket" && !value.empty())
        notifySocket = value;
    else if (key == "debug")
        setDebug(value == "yes");
    else if (key == "dskey") {
        // Parsed into a local first, so a value that ParseHex rejects leaves the current key
        // untouched. The local is wiped either way.
        std::array<unsigned char, 24> key{};
        if (nexa::ParseHex(value.c_str(), key.data(), key.size()))
            dsKey = key;
        OPENSSL_cleanse(key.data(), key.size());
    }
}

void KORMASToken::readConfFile(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test below
    // then turns such files away.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (fd < 0)
        return;
    FILE* file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "r") : nullptr;
    if (!file) {
        // Without a stream the descriptor is still ours to close; once fdopen succeeds, fclose
        // closes it too.
        close(fd);
        return;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, file)) {
        std::string text = trim(line);
        // The rest of a line longer than 1023 bytes is no line of its own.
        if (std::strchr(line, '\n') == nullptr && !std::feof(file)) {
            int c;
            while ((c = std::fgetc(file)) != EOF && c != '\n') {
            }
        }
        // The first equals sign splits the line, so "prefix = A=B" sets the prefix to "A=B".
        size_t equals = text.find('=');
        if (text.empty() || text[0] == '#' || text[0] == ';' || equals == std::string::npos)
            continue;
        std::string value = trim(text.substr(equals + 1));
        setting(trim(text.substr(0, equals)), value);
        // Either string may hold the dskey digits, so both are wiped before their memory is
        // released.
        OPENSSL_cleanse(value.data(), value.size());
        OPENSSL_cleanse(text.data(), text.size());
    }
    OPENSSL_cleanse(line, sizeof line);
    std::fclose(file);
}

// Later files win, because setting overwrites what an earlier one assigned.
void KORMASToken::ReadConf() {
    for (auto& path : nexa::tokend::confFiles(nexa::tokend::resourceFolder("KORMAS")))
        readConfFile(path);
}

// Any exception out of probeCard becomes the answer 0, with the card left as it is in the reader.
// The base probe runs outside the try, so its exceptions reach the caller.
uint32_t KORMASToken::probe(uint32_t flags, std::string& tokenUid) {
    ISO7816Token::probe(flags, tokenUid);
    try {
        return probeCard();
    } catch (...) {
        debug("probe failed: not a card of this daemon");
        disconnect(SCARD_LEAVE_CARD);
        return 0;
    }
}

uint32_t KORMASToken::probeCard() {
    // One transaction spans the whole probe, so no other client can change the selected file
    // between a select and its read.
    myPCSCTransaction transaction(*this);
    // One byte longer than the read asks for and zeroed, so the text taken from it below ends in a
    // NUL even when 244 bytes arrive.
    unsigned char serial[245] = {0};
    size_t length = 244;
    // Failure here is not caught locally: a card without this file is turned down by probe.
    select(idCardPath, sizeof idCardPath, idCardFile);
    readBinary(serial, length);
    // Must precede the label, which starts with the configured prefix.
    ReadConf();
    std::string label = prefix + " " + reinterpret_cast<const char*>(serial);
    name(label.c_str());
    // Cleared first so that an earlier card's result does not survive. A missing or unreadable
    // certificate file leaves it false without failing the probe.
    CNSPresent = false;
    try {
        unsigned char first = 0;
        size_t one = 1;
        select(cnsPath, sizeof cnsPath, cnsCertificate);
        readBinary(&first, one);
        // 0x30 is the DER tag of a SEQUENCE, with which an X.509 certificate begins; an empty or
        // blank file does not count.
        CNSPresent = one == 1 && first == 0x30;
    } catch (const Security::PCSC::Error&) {
    } catch (const SCardError&) {
    }
    probeDsApplication();
    return 200;
}

// Looks for the 81 00 file under 14 00, then under the master file, and keeps the first parent
// where the select succeeds. Finding neither is no error; populate then adds no DS records.
void KORMASToken::probeDsApplication() {
    kDF_ds_root = nullptr;
    dsMainFile.reset();
    for (const unsigned char* root : {dsRoot, masterFile}) {
        try {
            select(root, 2, dsMain);
            // Points into a constant array of this source, so it stays valid after the loop and
            // needs no release.
            kDF_ds_root = root;
            kDF_ds_root_len = 2;
            debug(root == dsRoot ? "DS-ROOT" : "CNS-ROOT");
            break;
        } catch (const Security::PCSC::Error&) {
        } catch (const SCardError&) {
        }
    }
    if (!kDF_ds_root)
        return;
    try {
        // Zeroed so that bytes the read does not fill stay 0, which populate takes as an unused
        // slot.
        std::array<unsigned char, 32> main{};
        size_t length = main.size();
        select(kDF_ds_root, kDF_ds_root_len, dsMain);
        readBinary(main.data(), length);
        // Stored only after the read succeeds; a failed one leaves the optional empty even though
        // kDF_ds_root is set, which is why populate tests both.
        dsMainFile = main;
    } catch (const Security::PCSC::Error&) {
    } catch (const SCardError&) {
    }
}

std::string KORMASToken::establish() {
    // Records are built once; later calls just return the name. The schema has to be created
    // before populate, which looks up its relations.
    if (!established()) {
        schema(std::make_unique<KORMASSchema>());
        schema()->create();
        populate();
    }
    return name();
}

void KORMASToken::populate() {
    Relation* certificates = schema()->findRelation(CSSM_DL_DB_RECORD_X509_CERTIFICATE);
    Relation* keys = schema()->findRelation(CSSM_DL_DB_RECORD_PRIVATE_KEY);
    Relation* generic = schema()->findRelation(CSSM_DL_DB_RECORD_GENERIC);
    if (CNSPresent) {
        auto cert = std::make_shared<KORMASBinaryFileRecord>(
            "Certificate CNS0", std::vector<unsigned char>(cnsPath, cnsPath + 2),
            std::array<unsigned char, 2>{0x11, 0x01}, true);
        auto key = std::make_shared<KORMASKeyRecord>(
            "PrivateKey CNS0", 1, 3, std::vector<unsigned char>(masterFile, masterFile + 2), 1,
            false, false);
        // Ties the key to its certificate, as is done for the DS pairs below.
        key->linkedRecord(cert);
        certificates->insertRecord(cert);
        keys->insertRecord(key);
        generic->insertRecord(std::make_shared<KORMASBinaryFileRecord>(
            "PDATA", std::vector<unsigned char>(cnsPath, cnsPath + 2),
            std::array<unsigned char, 2>{0x11, 0x02}, false));
    }
    if (!dsMainFile || !kDF_ds_root || m_bDisableDsApp)
        return;
    const auto& main = *dsMainFile;
    std::vector<unsigned char> root(kDF_ds_root, kDF_ds_root + kDF_ds_root_len);
    std::vector<unsigned char> keyPath = root;
    keyPath.insert(keyPath.end(), {0x81, 0x10});
    // Bit 1 of byte 1 asks for a PIN prompt, which the cachedspin setting overrides. Bit 0 of the
    // same byte selects secure messaging, here for the keys and in _verifyPIN for the PIN.
    const bool prompted = (main[1] & 2) && !m_bCacheDsPin;
    for (int i = 0; i < 3; ++i) {
        // Slots are three bytes long from offset 3, and the first and third byte must both be 1.
        // For i = 2 these are bytes 9 and 11, well inside the 32; the slot's certificate is then
        // file 90 12 and its key id 0x12.
        if (main[3 + 3 * i] != 1 || main[5 + 3 * i] != 1)
            continue;
        const std::string n = std::to_string(i);
        auto cert = std::make_shared<KORMASBinaryFileRecord>(
            ("Certificate DS" + n).c_str(), root,
            std::array<unsigned char, 2>{0x90, static_cast<unsigned char>(0x10 + i)}, true);
        auto key = std::make_shared<KORMASSecureKeyRecord>(("Private Key DS" + n).c_str(),
                                                           static_cast<uint8_t>(0x10 + i), 3,
                                                           keyPath, 2, prompted, true, main[1] & 1);
        key->linkedRecord(cert);
        certificates->insertRecord(cert);
        keys->insertRecord(key);
    }
}

void KORMASToken::_verifyPIN(int pinNum, const unsigned char* pin, size_t length) {
    // The arguments are checked before the transaction starts, so a bad one costs no exchange with
    // the card and no PIN try.
    checkPinNumber(pinNum);
    checkPinLength(length);
    myPCSCTransaction transaction(*this);
    // An ISO 7816-4 VERIFY: five header bytes, the last being the data length 8, then the padded
    // PIN, 13 in all.
    unsigned char apdu[13] = {0x00, 0x20, 0x00,
                              static_cast<unsigned char>(pinReference[pinNum] | 0x80), 0x08};
    putPin(apdu + 5, pin, length);
    sendPinCommand(apdu, sizeof apdu, pinNum == 2 && dsMainFile && ((*dsMainFile)[1] & 1));
}

// Sends a command that carries PINs, wipes it, keeps its status (the DS PIN's when protected)
// and throws unless the card took it.
void KORMASToken::sendPinCommand(unsigned char* apdu, size_t length, bool secure) {
    unsigned char answer[257];
    size_t answerLength = sizeof answer;
    uint32_t sw = 0;
    try {
        sw = secure ? SMxC_exchangeAPDU(apdu, length, answer, answerLength)
                    : exchangeAPDU(apdu, length, answer, answerLength);
    } catch (...) {
        // The PIN must not stay in the caller's buffer when the exchange throws; the stored status
        // then keeps its former value.
        OPENSSL_cleanse(apdu, length);
        throw;
    }
    OPENSSL_cleanse(apdu, length);
    (secure ? mPinStatusDS : mPinStatusMain) = sw;
    // Tested after the status is stored, so a refusal is recorded as well as thrown.
    if (sw != 0x9000)
        throw KORMASError(sw);
}

void KORMASToken::verifyPIN(int pinNum, const unsigned char* pin, size_t length) {
    // Throws on a refused PIN, so the hold below is taken only after a success.
    _verifyPIN(pinNum, pin, length);
    // One hold however many PINs are verified; unverifyPIN ends it.
    if (!mHeld) {
        begin();
        mHeld = true;
    }
}

void KORMASToken::unverifyPIN(int pinNum) {
    // Accepts -1 alone: the card reset below drops the verification of both PINs, so one cannot be
    // undone by itself.
    if (pinNum != -1)
        throw CssmError(KORMAS_INVALID_PIN_NUMBER);
    if (mHeld) {
        // Lowered before the call, so the flag does not claim a hold if end throws.
        mHeld = false;
        end(SCARD_RESET_CARD);
    } else {
        reconnect(SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD);
    }
}

void KORMASToken::changePIN(int pinNum, const unsigned char* oldPin, size_t oldLength,
                            const unsigned char* newPin, size_t newLength) {
    checkPinNumber(pinNum);
    checkPinLength(oldLength);
    checkPinLength(newLength);
    myPCSCTransaction transaction(*this);
    // CHANGE REFERENCE DATA with 16 data bytes: the old PIN at offset 5 and the new one at 13,
    // which makes 5 + 16 = 21.
    unsigned char apdu[21] = {0x00, 0x24, 0x00,
                              static_cast<unsigned char>(pinReference[pinNum] | 0x80), 0x10};
    putPin(apdu + 5, oldPin, oldLength);
    putPin(apdu + 13, newPin, newLength);
    // The DS PIN always changes under secure messaging.
    sendPinCommand(apdu, sizeof apdu, pinNum == 2);
}

// Looks at the main status alone; the DS status has no part in it.
bool KORMASToken::isLocked() {
    return mPinStatusMain != 0x9000;
}

void KORMASToken::resetPinStatus() {
    PinToken::resetPinStatus();
    // Forgets the hold without ending it, so the next successful verifyPIN begins a new one.
    mHeld = false;
}

AclEntries KORMASToken::getAcl(const char* tag) {
    if (tag) {
        int n = 0, used = 0;
        // %n is not counted in the result and is stored only once the question mark has matched.
        // "PIN1?" gives n = 1 and used = 5; "PIN1" leaves used at 0, and "PIN1?x" fails the test
        // for the closing NUL.
        if (std::sscanf(tag, "PIN%d?%n", &n, &used) != 1 || used == 0 || tag[used] != '\0')
            throw CssmError(nexa::tokend::CSSM_ERRCODE_INVALID_ACL_ENTRY_TAG);
        AclEntry state;
        state.subjectType = CSSM_ACL_SUBJECT_TYPE_PIN_STATE;
        state.pinNumber = n;
        state.state = pinStatus(n) == 0x9000 ? CSSM_ACL_PREAUTH_TRACKING_AUTHORIZED
                                             : CSSM_ACL_PREAUTH_TRACKING_UNKNOWN;
        return {state};
    }
    return nexa::tokend::pinTokenAcl();
}

// Only a listener of this uid or root hears the reader's name; the daemon never waits for it.
void KORMASToken::notifySignature() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, since the copy below needs room for the terminating NUL.
    if (notifySocket.size() >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, notifySocket.c_str(), notifySocket.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // On a non-blocking UNIX socket a full backlog makes connect fail at once instead of waiting.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        debug("nexafil gui error connect error: %d (%s)", errno, std::strerror(errno));
        close(fd);
        return;
    }
    struct ucred peer {};
    socklen_t length = sizeof peer;
    // The peer is checked before anything is sent. MSG_NOSIGNAL turns a listener that has gone
    // away into an error, ignored here, rather than a SIGPIPE that would end the daemon.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
        (peer.uid == geteuid() || peer.uid == 0))
        send(fd, reader().data(), reader().size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    else
        debug("nexafil gui: listener of another uid ignored");
    close(fd);
}
