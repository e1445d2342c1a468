// What softhsm2 cannot show by itself. This program stands in for the built-in token with softhsm2
// whose list is changed in two places:
// - the start and end dates of private keys: softhsm2 cannot give back a date it holds (it answers
//   CKR_GENERAL_ERROR), so the answers to the date query are the dates below, chosen by the key's
//   label;
// - password-based key generation, which softhsm2 lacks: a triple-DES key and a fixed IV stand for
//   the derived ones, and the parameter block the device handed over is remembered, so that the
//   test can look at it once the operation is over;
// - when a test asks, object searches report more objects than asked for, and attribute values
//   are said to be longer than the arrays that hold them, as a faulty token might.
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "Pkcs11TestSupport.h"
#include "Time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace peerkit;

namespace {

CK_FUNCTION_LIST_PTR softhsm = nullptr;
CK_FUNCTION_LIST standIn;

struct Dates {
    const char* start;  // the attribute's value; its length is the value's length
    const char* end;
};
const std::map<std::string, Dates> datesByLabel = {
    {"Dated", {"20240131", "20301231"}},
    {"Blank", {"        ", " 0301231"}},
    {"Short", {"2024013", ""}},
};

void answer(CK_ATTRIBUTE& attribute, const char* value) {
    attribute.ulValueLen = std::strlen(value);
    std::memcpy(attribute.pValue, value, std::min<size_t>(attribute.ulValueLen, sizeof(CK_DATE)));
}

bool overstating = false;

CK_RV findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount,
                  CK_ULONG_PTR count) {
    CK_RV rv = softhsm->C_FindObjects(session, objects, maxCount, count);
    if (overstating)
        *count = maxCount + 100;
    return rv;
}

CK_RV getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    if (overstating) {
        CK_RV rv = softhsm->C_GetAttributeValue(session, object, attributes, count);
        for (CK_ULONG i = 0; i < count; ++i) {
            if (attributes[i].pValue && attributes[i].ulValueLen != CK_UNAVAILABLE_INFORMATION)
                attributes[i].ulValueLen += 5;
        }
        return rv;
    }
    if (count != 2 || attributes[0].type != CKA_START_DATE || attributes[1].type != CKA_END_DATE)
        return softhsm->C_GetAttributeValue(session, object, attributes, count);
    char label[64] = {};
    CK_ATTRIBUTE query{CKA_LABEL, label, sizeof label - 1};
    if (softhsm->C_GetAttributeValue(session, object, &query, 1) != CKR_OK)
        return CKR_GENERAL_ERROR;
    auto dates = datesByLabel.find(label);
    if (dates == datesByLabel.end())
        return CKR_GENERAL_ERROR;
    answer(attributes[0], dates->second.start);
    answer(attributes[1], dates->second.end);
    return CKR_OK;
}

const CK_PBE_PARAMS* lastPbeParameters = nullptr;
const unsigned char standInIv[8] = {1, 2, 3, 4, 5, 6, 7, 8};

CK_RV generateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                  CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    if (mechanism->mechanism != CKM_PBE_SHA1_DES3_EDE_CBC)
        return softhsm->C_GenerateKey(session, mechanism, attributes, count, key);
    lastPbeParameters = static_cast<const CK_PBE_PARAMS*>(mechanism->pParameter);
    if (mechanism->ulParameterLen != sizeof(CK_PBE_PARAMS) || !lastPbeParameters->pPassword)
        return CKR_MECHANISM_PARAM_INVALID;
    std::memcpy(lastPbeParameters->pInitVector, standInIv, sizeof standInIv);
    CK_MECHANISM des3{CKM_DES3_KEY_GEN, nullptr, 0};
    return softhsm->C_GenerateKey(session, &des3, attributes, count, key);
}

}  // namespace

extern "C" CK_RV softtoken_getFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    return bindStandIn(list, &softhsm, standIn, [](CK_FUNCTION_LIST& changed) {
        changed.C_GetAttributeValue = getAttributeValue;
        changed.C_FindObjects = findObjects;
        changed.C_GenerateKey = generateKey;
    });
}

namespace {

// Dates of 8 characters not beginning with a blank are midnight UTC of that day; others are 0.
TEST(CryptoDeviceTables, ReadPrivateKeyDates) {
    SoftHsmToken token;
    for (const auto& [label, dates] : datesByLabel)
        token.tool({"--keypairgen", "--key-type", "rsa:1024", "--label", label});
    CryptokiLibrary library;
    CryptoDevice device(&library);
    ASSERT_EQ(device.openSession(0, reinterpret_cast<const CK_UTF8CHAR*>(userPin), 4), 255);

    Time start, end;
    start.setGeneralizedDateText("20240131");
    end.setGeneralizedDateText("20301231");
    struct Expected {
        const char* label;
        time_t start;
        time_t end;
    };
    for (const Expected& e : {Expected{"Dated", start.getSeconds(), end.getSeconds()},
                              Expected{"Blank", 0, 0}, Expected{"Short", 0, 0}}) {
        const KeyEntry* key = entryLabelled(device.peekPrivateKeys(), e.label);
        ASSERT_NE(key, nullptr) << e.label;
        EXPECT_EQ(key->startTime, e.start) << e.label;
        EXPECT_EQ(key->endTime, e.end) << e.label;
    }
    EXPECT_EQ(start.getSeconds(), 1706659200);
}

// The password and the derived IV stay in the parameter block only while the operation runs.
TEST(CryptoDevicePasswords, AreForgottenAfterEachOperation) {
    SoftHsmToken token;
    CryptokiLibrary library;
    CryptoDevice device(&library);
    ASSERT_EQ(device.openSession(0, reinterpret_cast<const CK_UTF8CHAR*>(userPin), 4), 255);
    ASSERT_EQ(device.selectCipherByOid("1.2.840.113549.1.12.1.3"), 0);
    const unsigned char password[] = {0, 'p', 0, 'w', 0, 0};
    const Bytes data = bytesOf("to be enciphered");
    for (bool encrypting : {true, false}) {
        lastPbeParameters = nullptr;
        Bytes out = lengthOut(data.size(), [&](CK_ULONG* n) {
            return encrypting ? device.encryptWithPassword(data.data(), n, password, 6)
                              : device.decryptWithPassword(data.data(), n, password, 6);
        });
        if (encrypting) {
            EXPECT_EQ(out.size(), 24u);
        }
        ASSERT_NE(lastPbeParameters, nullptr);
        EXPECT_EQ(lastPbeParameters->pPassword, nullptr);
        EXPECT_EQ(lastPbeParameters->ulPasswordLen, 0u);
        EXPECT_EQ(lastPbeParameters->pInitVector, nullptr);
        EXPECT_EQ(device.peekCipherMechanism().pParameter, nullptr);
    }
}

// Answers beyond what was asked are not believed: the tables take no more than they hold, and
// values said to be longer than their arrays fail the reading.
TEST(CryptoDeviceTables, BelieveNoOverstatedAnswers) {
    SoftHsmToken token;
    token.tool({"--keypairgen", "--key-type", "rsa:1024", "--label", "Dated"});
    CryptokiLibrary library;
    CryptoDevice device(&library);
    overstating = true;
    EXPECT_EQ(device.openSession(0, reinterpret_cast<const CK_UTF8CHAR*>(userPin), 4), 0);
    EXPECT_EQ(device.getLastRv(), CKR_DEVICE_ERROR);
    overstating = false;
    EXPECT_EQ(device.refreshObjects(), 255);
    EXPECT_NE(entryLabelled(device.peekPrivateKeys(), "Dated"), nullptr);
}

}  // namespace
