// The content types of the CMS and PKCS#7 content classes, as dotted text.
#pragma once

inline constexpr const char* contentTypeData = "1.2.840.113549.1.7.1";
inline constexpr const char* contentTypeSignedData = "1.2.840.113549.1.7.2";
inline constexpr const char* contentTypeDigestedData = "1.2.840.113549.1.7.5";
inline constexpr const char* contentTypeEncryptedData = "1.2.840.113549.1.7.6";
inline constexpr const char* contentTypeTimeStampedData = "1.2.840.113549.1.9.16.1.31";
