// Start and end dates of private keys. softhsm2 cannot give back a date it holds (it answers
// CKR_GENERAL_ERROR), so this program stands in for the built-in token with softhsm2 whose answers
// to the date query are the dates below, chosen by the key's label.
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "Pkcs11TestSupport.h"
#include "Time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace {

CK_FUNCTION_LIST_PTR softhsm = nullptr;
CK_FUNCTION_LIST dated;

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

CK_RV getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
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

}  // namespace

extern "C" CK_RV softtoken_getFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    softhsm = softhsmFunctionList();
    if (!softhsm)
        return CKR_FUNCTION_FAILED;
    dated = *softhsm;
    dated.C_GetAttributeValue = getAttributeValue;
    *list = &dated;
    return softhsm->C_Initialize(nullptr);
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

}  // namespace
