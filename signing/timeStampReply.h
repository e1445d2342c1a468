// The check of a time-stamp service's reply: Base64 text of an RFC 3161 TimeStampResp whose token
// must be signed under the certificate it carries and must stamp exactly the hash that was sent.
// Shared by the signature time-stamps and the service client's saved replies.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Replies larger than this, decoded, are refused.
inline constexpr size_t timeStampReplyLimit = 64 * 1024;

enum class ReplyCheck {
    accepted,
    notBase64,  // the text does not decode
    refused,    // no token, or one that does not hold
};

// hashOid: the dotted digest algorithm of the hash sent. The policy must equal the setting
// NEXA_TSA_POLICY when that is set and not empty. The token (a ContentInfo) as its bytes stand in
// the reply.
ReplyCheck checkTimeStampReply(const unsigned char* text, size_t length, const char* hashOid,
                               const unsigned char* hash, size_t hashLength,
                               std::vector<unsigned char>* token);

// The setting's value, empty when unset.
std::string timeStampPolicySetting();
