// No object with a destructor may be alive where a Lua error can longjmp out of these functions,
// and no Lua error may cross libcurl: every callback into Lua runs in a protected call.
#define CURL_DISABLE_DEPRECATION
#include "pkcs11/bindings/curl.h"

#include "pkcs11/bindings/lua_userdata.h"
#include "pkcs11/core/locking.h"
#include "primitives/large_pages.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace {

// Binds libcurl's easy handles to Lua and adds url_post, a single call that posts data and returns
// the response body as a string. setopt sorts an option with kindOf, checks the Lua value and
// keeps in the CurlObject what libcurl merely points to; perform runs the transfer with the global
// lock released, and the callbacks take it again to call the stored Lua functions. url_post uses
// no CurlObject: onBody fills a mapped Response, PageWarmer brings its pages in ahead, and
// pushBody makes the string. luaopen_luacurl must run first, as it initialises libcurl and
// registers both userdata types.
constexpr const char* kType = "curlT";
constexpr const char* kResponseType = "curl.response";
// In seconds, the unit of CURLOPT_TIMEOUT; taken when url_post gets no fifth argument.
constexpr long kDefaultPostTimeout = 10000;
// Room asked for before the transfer starts. A short answer fits in it, and onBody grows it for a
// longer one.
constexpr size_t kFirstBodySize = 4096;
constexpr long kPostReadSize = 512 * 1024;
// Responses announced at least this large have their pages brought in ahead of the transfer.
constexpr size_t kWarmMinimum = 8 << 20;
// The worker looks at its quit flag between steps, so stop waits for at most one step of 2 MiB.
constexpr size_t kWarmStep = 2 << 20;
// A response is written after room for the head of the allocator's block and the header of the
// Lua string, so that the block it is in can become the string as it lies.
constexpr size_t kBodyOffset = nexa::lua::kLargeBlockHead + nexa::lua::kLuaStringHead;
// Bodies from this size on get a mapping of large pages when the kernel has them free.
constexpr size_t kLargeBody = size_t(4) << 20;

struct Constant {
    const char* name;
    long value;
};

// The codes that failure returns as its third value, under the names a script can compare them
// with. The casts to long let the different enum types of libcurl share one row type.
const Constant kResults[] = {
    {"OK", long(CURLE_OK)},
    {"FAILED_INIT", long(CURLE_FAILED_INIT)},
    {"UNSUPPORTED_PROTOCOL", long(CURLE_UNSUPPORTED_PROTOCOL)},
    {"URL_MALFORMAT", long(CURLE_URL_MALFORMAT)},
    {"URL_MALFORMAT_USER", long(CURLE_URL_MALFORMAT_USER)},
    {"COULDNT_RESOLVE_PROXY", long(CURLE_COULDNT_RESOLVE_PROXY)},
    {"COULDNT_RESOLVE_HOST", long(CURLE_COULDNT_RESOLVE_HOST)},
    {"COULDNT_CONNECT", long(CURLE_COULDNT_CONNECT)},
    {"FTP_WEIRD_SERVER_REPLY", long(CURLE_FTP_WEIRD_SERVER_REPLY)},
    {"FTP_ACCESS_DENIED", long(CURLE_FTP_ACCESS_DENIED)},
    {"FTP_USER_PASSWORD_INCORRECT", long(CURLE_FTP_USER_PASSWORD_INCORRECT)},
    {"FTP_WEIRD_PASS_REPLY", long(CURLE_FTP_WEIRD_PASS_REPLY)},
    {"FTP_WEIRD_USER_REPLY", long(CURLE_FTP_WEIRD_USER_REPLY)},
    {"FTP_WEIRD_PASV_REPLY", long(CURLE_FTP_WEIRD_PASV_REPLY)},
    {"FTP_WEIRD_227_FORMAT", long(CURLE_FTP_WEIRD_227_FORMAT)},
    {"FTP_CANT_GET_HOST", long(CURLE_FTP_CANT_GET_HOST)},
    {"FTP_CANT_RECONNECT", long(CURLE_FTP_CANT_RECONNECT)},
    {"FTP_COULDNT_SET_BINARY", long(CURLE_FTP_COULDNT_SET_BINARY)},
    {"PARTIAL_FILE", long(CURLE_PARTIAL_FILE)},
    {"FTP_COULDNT_RETR_FILE", long(CURLE_FTP_COULDNT_RETR_FILE)},
    {"FTP_WRITE_ERROR", long(CURLE_FTP_WRITE_ERROR)},
    {"FTP_QUOTE_ERROR", long(CURLE_FTP_QUOTE_ERROR)},
    {"HTTP_RETURNED_ERROR", long(CURLE_HTTP_RETURNED_ERROR)},
    {"WRITE_ERROR", long(CURLE_WRITE_ERROR)},
    {"MALFORMAT_USER", long(CURLE_MALFORMAT_USER)},
    {"FTP_COULDNT_STOR_FILE", long(CURLE_FTP_COULDNT_STOR_FILE)},
    {"READ_ERROR", long(CURLE_READ_ERROR)},
    {"OUT_OF_MEMORY", long(CURLE_OUT_OF_MEMORY)},
    {"OPERATION_TIMEOUTED", long(CURLE_OPERATION_TIMEOUTED)},
    {"FTP_COULDNT_SET_ASCII", long(CURLE_FTP_COULDNT_SET_ASCII)},
    {"FTP_PORT_FAILED", long(CURLE_FTP_PORT_FAILED)},
    {"FTP_COULDNT_USE_REST", long(CURLE_FTP_COULDNT_USE_REST)},
    {"FTP_COULDNT_GET_SIZE", long(CURLE_FTP_COULDNT_GET_SIZE)},
    {"HTTP_RANGE_ERROR", long(CURLE_HTTP_RANGE_ERROR)},
    {"HTTP_POST_ERROR", long(CURLE_HTTP_POST_ERROR)},
    {"SSL_CONNECT_ERROR", long(CURLE_SSL_CONNECT_ERROR)},
    {"BAD_DOWNLOAD_RESUME", long(CURLE_BAD_DOWNLOAD_RESUME)},
    {"FILE_COULDNT_READ_FILE", long(CURLE_FILE_COULDNT_READ_FILE)},
    {"LDAP_CANNOT_BIND", long(CURLE_LDAP_CANNOT_BIND)},
    {"LDAP_SEARCH_FAILED", long(CURLE_LDAP_SEARCH_FAILED)},
    {"LIBRARY_NOT_FOUND", long(CURLE_LIBRARY_NOT_FOUND)},
    {"FUNCTION_NOT_FOUND", long(CURLE_FUNCTION_NOT_FOUND)},
    {"ABORTED_BY_CALLBACK", long(CURLE_ABORTED_BY_CALLBACK)},
    {"BAD_FUNCTION_ARGUMENT", long(CURLE_BAD_FUNCTION_ARGUMENT)},
    {"BAD_CALLING_ORDER", long(CURLE_BAD_CALLING_ORDER)},
    {"INTERFACE_FAILED", long(CURLE_INTERFACE_FAILED)},
    {"BAD_PASSWORD_ENTERED", long(CURLE_BAD_PASSWORD_ENTERED)},
    {"TOO_MANY_REDIRECTS", long(CURLE_TOO_MANY_REDIRECTS)},
    {"UNKNOWN_TELNET_OPTION", long(CURLE_UNKNOWN_TELNET_OPTION)},
    {"TELNET_OPTION_SYNTAX", long(CURLE_TELNET_OPTION_SYNTAX)},
    {"OBSOLETE", long(CURLE_OBSOLETE)},
    {"SSL_PEER_CERTIFICATE", long(CURLE_SSL_PEER_CERTIFICATE)},
    {"GOT_NOTHING", long(CURLE_GOT_NOTHING)},
    {"SSL_ENGINE_NOTFOUND", long(CURLE_SSL_ENGINE_NOTFOUND)},
    {"SSL_ENGINE_SETFAILED", long(CURLE_SSL_ENGINE_SETFAILED)},
    {"SEND_ERROR", long(CURLE_SEND_ERROR)},
    {"RECV_ERROR", long(CURLE_RECV_ERROR)},
    {"SHARE_IN_USE", long(CURLE_SHARE_IN_USE)},
    {"SSL_CERTPROBLEM", long(CURLE_SSL_CERTPROBLEM)},
    {"SSL_CIPHER", long(CURLE_SSL_CIPHER)},
    {"SSL_CACERT", long(CURLE_SSL_CACERT)},
    {"BAD_CONTENT_ENCODING", long(CURLE_BAD_CONTENT_ENCODING)},
    {"LDAP_INVALID_URL", long(CURLE_LDAP_INVALID_URL)},
    {"FILESIZE_EXCEEDED", long(CURLE_FILESIZE_EXCEEDED)},
    {"FTP_SSL_FAILED", long(CURLE_FTP_SSL_FAILED)},
    {"SEND_FAIL_REWIND", long(CURLE_SEND_FAIL_REWIND)},
    {"SSL_ENGINE_INITFAILED", long(CURLE_SSL_ENGINE_INITFAILED)},
    {"LOGIN_DENIED", long(CURLE_LOGIN_DENIED)},
};

// Values to pass to setopt, such as the AUTH_ and PROXY_ groups, and the IOE_ results that an
// ioctl function returns.
const Constant kValues[] = {
    {"READFUNC_ABORT", long(CURL_READFUNC_ABORT)},
    {"IOE_OK", long(CURLIOE_OK)},
    {"IOE_UNKNOWNCMD", long(CURLIOE_UNKNOWNCMD)},
    {"IOE_FAILRESTART", long(CURLIOE_FAILRESTART)},
    {"IOCMD_NOP", long(CURLIOCMD_NOP)},
    {"IOCMD_RESTARTREAD", long(CURLIOCMD_RESTARTREAD)},
    {"PROXY_HTTP", long(CURLPROXY_HTTP)},
    {"PROXY_SOCKS4", long(CURLPROXY_SOCKS4)},
    {"PROXY_SOCKS5", long(CURLPROXY_SOCKS5)},
    {"AUTH_NONE", long(CURLAUTH_NONE)},
    {"AUTH_BASIC", long(CURLAUTH_BASIC)},
    {"AUTH_DIGEST", long(CURLAUTH_DIGEST)},
    {"AUTH_GSSNEGOTIATE", long(CURLAUTH_GSSNEGOTIATE)},
    {"AUTH_NTLM", long(CURLAUTH_NTLM)},
    {"AUTH_ANY", long(CURLAUTH_ANY)},
    {"AUTH_ANYSAFE", long(CURLAUTH_ANYSAFE)},
    {"FTPSSL_NONE", long(CURLFTPSSL_NONE)},
    {"FTPSSL_TRY", long(CURLFTPSSL_TRY)},
    {"FTPSSL_CONTROL", long(CURLFTPSSL_CONTROL)},
    {"FTPSSL_ALL", long(CURLFTPSSL_ALL)},
    {"FTPAUTH_DEFAULT", long(CURLFTPAUTH_DEFAULT)},
    {"FTPAUTH_SSL", long(CURLFTPAUTH_SSL)},
    {"FTPAUTH_TLS", long(CURLFTPAUTH_TLS)},
    {"IPRESOLVE_WHATEVER", long(CURL_IPRESOLVE_WHATEVER)},
    {"IPRESOLVE_V4", long(CURL_IPRESOLVE_V4)},
    {"IPRESOLVE_V6", long(CURL_IPRESOLVE_V6)},
    {"HTTP_VERSION_NONE", long(CURL_HTTP_VERSION_NONE)},
    {"HTTP_VERSION_1_0", long(CURL_HTTP_VERSION_1_0)},
    {"HTTP_VERSION_1_1", long(CURL_HTTP_VERSION_1_1)},
    {"NETRC_IGNORED", long(CURL_NETRC_IGNORED)},
    {"NETRC_OPTIONAL", long(CURL_NETRC_OPTIONAL)},
    {"NETRC_REQUIRED", long(CURL_NETRC_REQUIRED)},
    {"SSLVERSION_DEFAULT", long(CURL_SSLVERSION_DEFAULT)},
    {"SSLVERSION_TLSv1", long(CURL_SSLVERSION_TLSv1)},
    {"SSLVERSION_SSLv2", long(CURL_SSLVERSION_SSLv2)},
    {"SSLVERSION_SSLv3", long(CURL_SSLVERSION_SSLv3)},
    {"TIMECOND_NONE", long(CURL_TIMECOND_NONE)},
    {"TIMECOND_IFMODSINCE", long(CURL_TIMECOND_IFMODSINCE)},
    {"TIMECOND_IFUNMODSINCE", long(CURL_TIMECOND_IFUNMODSINCE)},
    {"TIMECOND_LASTMOD", long(CURL_TIMECOND_LASTMOD)},
    {"COPYNAME", long(CURLFORM_COPYNAME)},
    {"PTRNAME", long(CURLFORM_PTRNAME)},
    {"NAMELENGTH", long(CURLFORM_NAMELENGTH)},
    {"COPYCONTENTS", long(CURLFORM_COPYCONTENTS)},
    {"PTRCONTENTS", long(CURLFORM_PTRCONTENTS)},
    {"CONTENTSLENGTH", long(CURLFORM_CONTENTSLENGTH)},
    {"FILECONTENT", long(CURLFORM_FILECONTENT)},
    {"ARRAY", long(CURLFORM_ARRAY)},
    {"OBSOLETE", long(CURLFORM_OBSOLETE)},
    {"FILE", long(CURLFORM_FILE)},
    {"BUFFER", long(CURLFORM_BUFFER)},
    {"BUFFERPTR", long(CURLFORM_BUFFERPTR)},
    {"BUFFERLENGTH", long(CURLFORM_BUFFERLENGTH)},
    {"CONTENTTYPE", long(CURLFORM_CONTENTTYPE)},
    {"CONTENTHEADER", long(CURLFORM_CONTENTHEADER)},
    {"FILENAME", long(CURLFORM_FILENAME)},
    {"END", long(CURLFORM_END)},
    {"OBSOLETE2", long(CURLFORM_OBSOLETE2)},
    {"CURL_FORMADD_OK", long(CURL_FORMADD_OK)},
    {"CURL_FORMADD_MEMORY", long(CURL_FORMADD_MEMORY)},
    {"CURL_FORMADD_OPTION_TWICE", long(CURL_FORMADD_OPTION_TWICE)},
    {"CURL_FORMADD_NULL", long(CURL_FORMADD_NULL)},
    {"CURL_FORMADD_UNKNOWN_OPTION", long(CURL_FORMADD_UNKNOWN_OPTION)},
    {"CURL_FORMADD_INCOMPLETE", long(CURL_FORMADD_INCOMPLETE)},
    {"CURL_FORMADD_ILLEGAL_ARRAY", long(CURL_FORMADD_ILLEGAL_ARRAY)},
    {"CURL_FORMADD_DISABLED", long(CURL_FORMADD_DISABLED)},
    {"CLOSEPOLICY_OLDEST", long(CURLCLOSEPOLICY_OLDEST)},
    {"CLOSEPOLICY_LEAST_RECENTLY_USED", long(CURLCLOSEPOLICY_LEAST_RECENTLY_USED)},
    {"CLOSEPOLICY_LEAST_TRAFFIC", long(CURLCLOSEPOLICY_LEAST_TRAFFIC)},
    {"CLOSEPOLICY_SLOWEST", long(CURLCLOSEPOLICY_SLOWEST)},
    {"CLOSEPOLICY_CALLBACK", long(CURLCLOSEPOLICY_CALLBACK)},
};

// Numbers for getinfo. Their high bits tell the type of the answer, and getinfo reads it from the
// number itself, so a new string, long or double entry needs no other change.
const Constant kInfos[] = {
    {"INFO_NONE", long(CURLINFO_NONE)},
    {"INFO_EFFECTIVE_URL", long(CURLINFO_EFFECTIVE_URL)},
    {"INFO_RESPONSE_CODE", long(CURLINFO_RESPONSE_CODE)},
    {"INFO_TOTAL_TIME", long(CURLINFO_TOTAL_TIME)},
    {"INFO_NAMELOOKUP_TIME", long(CURLINFO_NAMELOOKUP_TIME)},
    {"INFO_CONNECT_TIME", long(CURLINFO_CONNECT_TIME)},
    {"INFO_PRETRANSFER_TIME", long(CURLINFO_PRETRANSFER_TIME)},
    {"INFO_SIZE_UPLOAD", long(CURLINFO_SIZE_UPLOAD)},
    {"INFO_SIZE_DOWNLOAD", long(CURLINFO_SIZE_DOWNLOAD)},
    {"INFO_SPEED_DOWNLOAD", long(CURLINFO_SPEED_DOWNLOAD)},
    {"INFO_SPEED_UPLOAD", long(CURLINFO_SPEED_UPLOAD)},
    {"INFO_HEADER_SIZE", long(CURLINFO_HEADER_SIZE)},
    {"INFO_REQUEST_SIZE", long(CURLINFO_REQUEST_SIZE)},
    {"INFO_SSL_VERIFYRESULT", long(CURLINFO_SSL_VERIFYRESULT)},
    {"INFO_FILETIME", long(CURLINFO_FILETIME)},
    {"INFO_CONTENT_LENGTH_DOWNLOAD", long(CURLINFO_CONTENT_LENGTH_DOWNLOAD)},
    {"INFO_CONTENT_LENGTH_UPLOAD", long(CURLINFO_CONTENT_LENGTH_UPLOAD)},
    {"INFO_STARTTRANSFER_TIME", long(CURLINFO_STARTTRANSFER_TIME)},
    {"INFO_CONTENT_TYPE", long(CURLINFO_CONTENT_TYPE)},
    {"INFO_REDIRECT_TIME", long(CURLINFO_REDIRECT_TIME)},
    {"INFO_REDIRECT_COUNT", long(CURLINFO_REDIRECT_COUNT)},
    {"INFO_PRIVATE", long(CURLINFO_PRIVATE)},
    {"INFO_HTTP_CONNECTCODE", long(CURLINFO_HTTP_CONNECTCODE)},
    {"INFO_HTTPAUTH_AVAIL", long(CURLINFO_HTTPAUTH_AVAIL)},
    {"INFO_PROXYAUTH_AVAIL", long(CURLINFO_PROXYAUTH_AVAIL)},
    {"INFO_OS_ERRNO", long(CURLINFO_OS_ERRNO)},
    {"INFO_NUM_CONNECTS", long(CURLINFO_NUM_CONNECTS)},
    {"INFO_SSL_ENGINES", long(CURLINFO_SSL_ENGINES)},
    {"INFO_COOKIELIST", long(CURLINFO_COOKIELIST)},
    {"INFO_LASTSOCKET", long(CURLINFO_LASTSOCKET)},
};

// Serves two purposes: it names the options for scripts, and it is the list of options setopt
// accepts, because kindOf refuses a number that is not in it. A new boolean or string-list option
// has to be entered in kBooleanOptions or kListOptions as well, or it is sorted by its number
// range as a number or a text.
const Constant kOptions[] = {
    {"OPT_WRITEDATA", long(CURLOPT_WRITEDATA)},
    {"OPT_URL", long(CURLOPT_URL)},
    {"OPT_PORT", long(CURLOPT_PORT)},
    {"OPT_PROXY", long(CURLOPT_PROXY)},
    {"OPT_USERPWD", long(CURLOPT_USERPWD)},
    {"OPT_PROXYUSERPWD", long(CURLOPT_PROXYUSERPWD)},
    {"OPT_RANGE", long(CURLOPT_RANGE)},
    {"OPT_READDATA", long(CURLOPT_READDATA)},
    {"OPT_WRITEFUNCTION", long(CURLOPT_WRITEFUNCTION)},
    {"OPT_READFUNCTION", long(CURLOPT_READFUNCTION)},
    {"OPT_TIMEOUT", long(CURLOPT_TIMEOUT)},
    {"OPT_INFILESIZE", long(CURLOPT_INFILESIZE)},
    {"OPT_POSTFIELDS", long(CURLOPT_POSTFIELDS)},
    {"OPT_REFERER", long(CURLOPT_REFERER)},
    {"OPT_FTPPORT", long(CURLOPT_FTPPORT)},
    {"OPT_USERAGENT", long(CURLOPT_USERAGENT)},
    {"OPT_LOW_SPEED_LIMIT", long(CURLOPT_LOW_SPEED_LIMIT)},
    {"OPT_LOW_SPEED_TIME", long(CURLOPT_LOW_SPEED_TIME)},
    {"OPT_RESUME_FROM", long(CURLOPT_RESUME_FROM)},
    {"OPT_COOKIE", long(CURLOPT_COOKIE)},
    {"OPT_HTTPHEADER", long(CURLOPT_HTTPHEADER)},
    {"OPT_HTTPPOST", long(CURLOPT_HTTPPOST)},
    {"OPT_SSLCERT", long(CURLOPT_SSLCERT)},
    {"OPT_SSLKEYPASSWD", long(CURLOPT_SSLKEYPASSWD)},
    {"OPT_CRLF", long(CURLOPT_CRLF)},
    {"OPT_QUOTE", long(CURLOPT_QUOTE)},
    {"OPT_HEADERDATA", long(CURLOPT_HEADERDATA)},
    {"OPT_COOKIEFILE", long(CURLOPT_COOKIEFILE)},
    {"OPT_SSLVERSION", long(CURLOPT_SSLVERSION)},
    {"OPT_TIMECONDITION", long(CURLOPT_TIMECONDITION)},
    {"OPT_TIMEVALUE", long(CURLOPT_TIMEVALUE)},
    {"OPT_CUSTOMREQUEST", long(CURLOPT_CUSTOMREQUEST)},
    {"OPT_POSTQUOTE", long(CURLOPT_POSTQUOTE)},
    {"OPT_WRITEINFO", long(CURLOPT_WRITEINFO)},
    {"OPT_VERBOSE", long(CURLOPT_VERBOSE)},
    {"OPT_HEADER", long(CURLOPT_HEADER)},
    {"OPT_NOPROGRESS", long(CURLOPT_NOPROGRESS)},
    {"OPT_NOBODY", long(CURLOPT_NOBODY)},
    {"OPT_FAILONERROR", long(CURLOPT_FAILONERROR)},
    {"OPT_UPLOAD", long(CURLOPT_UPLOAD)},
    {"OPT_POST", long(CURLOPT_POST)},
    {"OPT_FTPLISTONLY", long(CURLOPT_FTPLISTONLY)},
    {"OPT_FTPAPPEND", long(CURLOPT_FTPAPPEND)},
    {"OPT_NETRC", long(CURLOPT_NETRC)},
    {"OPT_FOLLOWLOCATION", long(CURLOPT_FOLLOWLOCATION)},
    {"OPT_TRANSFERTEXT", long(CURLOPT_TRANSFERTEXT)},
    {"OPT_PUT", long(CURLOPT_PUT)},
    {"OPT_PROGRESSFUNCTION", long(CURLOPT_PROGRESSFUNCTION)},
    {"OPT_PROGRESSDATA", long(CURLOPT_PROGRESSDATA)},
    {"OPT_AUTOREFERER", long(CURLOPT_AUTOREFERER)},
    {"OPT_PROXYPORT", long(CURLOPT_PROXYPORT)},
    {"OPT_POSTFIELDSIZE", long(CURLOPT_POSTFIELDSIZE)},
    {"OPT_HTTPPROXYTUNNEL", long(CURLOPT_HTTPPROXYTUNNEL)},
    {"OPT_INTERFACE", long(CURLOPT_INTERFACE)},
    {"OPT_KRB4LEVEL", long(CURLOPT_KRB4LEVEL)},
    {"OPT_SSL_VERIFYPEER", long(CURLOPT_SSL_VERIFYPEER)},
    {"OPT_CAINFO", long(CURLOPT_CAINFO)},
    {"OPT_MAXREDIRS", long(CURLOPT_MAXREDIRS)},
    {"OPT_FILETIME", long(CURLOPT_FILETIME)},
    {"OPT_TELNETOPTIONS", long(CURLOPT_TELNETOPTIONS)},
    {"OPT_MAXCONNECTS", long(CURLOPT_MAXCONNECTS)},
    {"OPT_CLOSEPOLICY", long(CURLOPT_CLOSEPOLICY)},
    {"OPT_FRESH_CONNECT", long(CURLOPT_FRESH_CONNECT)},
    {"OPT_FORBID_REUSE", long(CURLOPT_FORBID_REUSE)},
    {"OPT_RANDOM_FILE", long(CURLOPT_RANDOM_FILE)},
    {"OPT_EGDSOCKET", long(CURLOPT_EGDSOCKET)},
    {"OPT_CONNECTTIMEOUT", long(CURLOPT_CONNECTTIMEOUT)},
    {"OPT_HEADERFUNCTION", long(CURLOPT_HEADERFUNCTION)},
    {"OPT_HTTPGET", long(CURLOPT_HTTPGET)},
    {"OPT_SSL_VERIFYHOST", long(CURLOPT_SSL_VERIFYHOST)},
    {"OPT_COOKIEJAR", long(CURLOPT_COOKIEJAR)},
    {"OPT_SSL_CIPHER_LIST", long(CURLOPT_SSL_CIPHER_LIST)},
    {"OPT_HTTP_VERSION", long(CURLOPT_HTTP_VERSION)},
    {"OPT_FTP_USE_EPSV", long(CURLOPT_FTP_USE_EPSV)},
    {"OPT_SSLCERTTYPE", long(CURLOPT_SSLCERTTYPE)},
    {"OPT_SSLKEY", long(CURLOPT_SSLKEY)},
    {"OPT_SSLKEYTYPE", long(CURLOPT_SSLKEYTYPE)},
    {"OPT_SSLENGINE", long(CURLOPT_SSLENGINE)},
    {"OPT_SSLENGINE_DEFAULT", long(CURLOPT_SSLENGINE_DEFAULT)},
    {"OPT_DNS_USE_GLOBAL_CACHE", long(CURLOPT_DNS_USE_GLOBAL_CACHE)},
    {"OPT_DNS_CACHE_TIMEOUT", long(CURLOPT_DNS_CACHE_TIMEOUT)},
    {"OPT_PREQUOTE", long(CURLOPT_PREQUOTE)},
    {"OPT_COOKIESESSION", long(CURLOPT_COOKIESESSION)},
    {"OPT_CAPATH", long(CURLOPT_CAPATH)},
    {"OPT_BUFFERSIZE", long(CURLOPT_BUFFERSIZE)},
    {"OPT_NOSIGNAL", long(CURLOPT_NOSIGNAL)},
    {"OPT_PROXYTYPE", long(CURLOPT_PROXYTYPE)},
    {"OPT_ENCODING", long(CURLOPT_ENCODING)},
    {"OPT_HTTP200ALIASES", long(CURLOPT_HTTP200ALIASES)},
    {"OPT_UNRESTRICTED_AUTH", long(CURLOPT_UNRESTRICTED_AUTH)},
    {"OPT_FTP_USE_EPRT", long(CURLOPT_FTP_USE_EPRT)},
    {"OPT_HTTPAUTH", long(CURLOPT_HTTPAUTH)},
    {"OPT_FTP_CREATE_MISSING_DIRS", long(CURLOPT_FTP_CREATE_MISSING_DIRS)},
    {"OPT_PROXYAUTH", long(CURLOPT_PROXYAUTH)},
    {"OPT_FTP_RESPONSE_TIMEOUT", long(CURLOPT_FTP_RESPONSE_TIMEOUT)},
    {"OPT_IPRESOLVE", long(CURLOPT_IPRESOLVE)},
    {"OPT_MAXFILESIZE", long(CURLOPT_MAXFILESIZE)},
    {"OPT_INFILESIZE_LARGE", long(CURLOPT_INFILESIZE_LARGE)},
    {"OPT_RESUME_FROM_LARGE", long(CURLOPT_RESUME_FROM_LARGE)},
    {"OPT_MAXFILESIZE_LARGE", long(CURLOPT_MAXFILESIZE_LARGE)},
    {"OPT_NETRC_FILE", long(CURLOPT_NETRC_FILE)},
    {"OPT_FTP_SSL", long(CURLOPT_FTP_SSL)},
    {"OPT_POSTFIELDSIZE_LARGE", long(CURLOPT_POSTFIELDSIZE_LARGE)},
    {"OPT_TCP_NODELAY", long(CURLOPT_TCP_NODELAY)},
    {"OPT_FTPSSLAUTH", long(CURLOPT_FTPSSLAUTH)},
    {"OPT_IOCTLFUNCTION", long(CURLOPT_IOCTLFUNCTION)},
    {"OPT_IOCTLDATA", long(CURLOPT_IOCTLDATA)},
    {"OPT_FTP_ACCOUNT", long(CURLOPT_FTP_ACCOUNT)},
};

// The five callbacks, each with its function option and its data option.
enum Slot { kWrite, kRead, kProgress, kHeader, kIoctl, kSlots };

// The pair of libcurl options that belongs to one callback; slotOf searches either column.
struct SlotOptions {
    CURLoption function;
    CURLoption data;
};

// The rows follow the order of Slot, which is the index here and in CurlObject::callbacks.
const SlotOptions kSlotOptions[kSlots] = {
    {CURLOPT_WRITEFUNCTION, CURLOPT_WRITEDATA},       {CURLOPT_READFUNCTION, CURLOPT_READDATA},
    {CURLOPT_PROGRESSFUNCTION, CURLOPT_PROGRESSDATA}, {CURLOPT_HEADERFUNCTION, CURLOPT_HEADERDATA},
    {CURLOPT_IOCTLFUNCTION, CURLOPT_IOCTLDATA},
};

// libcurl takes these as longs like other numbers. Being listed makes setopt insist on a Lua
// boolean; left out, an option would be read as a number.
const CURLoption kBooleanOptions[] = {
    CURLOPT_CRLF,
    CURLOPT_VERBOSE,
    CURLOPT_HEADER,
    CURLOPT_NOPROGRESS,
    CURLOPT_NOBODY,
    CURLOPT_FAILONERROR,
    CURLOPT_UPLOAD,
    CURLOPT_POST,
    CURLOPT_FTPLISTONLY,
    CURLOPT_FTPAPPEND,
    CURLOPT_FOLLOWLOCATION,
    CURLOPT_TRANSFERTEXT,
    CURLOPT_PUT,
    CURLOPT_AUTOREFERER,
    CURLOPT_HTTPPROXYTUNNEL,
    CURLOPT_SSL_VERIFYPEER,
    CURLOPT_FILETIME,
    CURLOPT_FRESH_CONNECT,
    CURLOPT_FORBID_REUSE,
    CURLOPT_HTTPGET,
    CURLOPT_FTP_USE_EPSV,
    CURLOPT_SSLENGINE_DEFAULT,
    CURLOPT_DNS_USE_GLOBAL_CACHE,
    CURLOPT_COOKIESESSION,
    CURLOPT_NOSIGNAL,
    CURLOPT_UNRESTRICTED_AUTH,
    CURLOPT_FTP_USE_EPRT,
    CURLOPT_FTP_CREATE_MISSING_DIRS,
    CURLOPT_TCP_NODELAY,
};

// The position in this array is also the position in CurlObject::lists, where the list handed to
// libcurl is kept.
const CURLoption kListOptions[] = {
    CURLOPT_HTTPHEADER,    CURLOPT_QUOTE,    CURLOPT_POSTQUOTE,
    CURLOPT_TELNETOPTIONS, CURLOPT_PREQUOTE, CURLOPT_HTTP200ALIASES,
};
constexpr int kLists = int(sizeof kListOptions / sizeof kListOptions[0]);

enum class Kind { Unsupported, Number, Offset, Boolean, Text, PostFields, List, Function, Data };

// A Lua value kept for libcurl: the registry reference of the Lua function (LUA_NOREF when none)
// and of the value handed to it.
struct Callback {
    int function;
    int data;
};

// The userdata behind a Lua curl object. It owns the handle and what the handle merely points to:
// the string lists and, through registry references, the Lua values. releaseAll gives them up, the
// handle first.
struct CurlObject {
    CURL* easy;    // null once closed
    lua_State* L;  // the state of the transfer running now
    Callback callbacks[kSlots];
    curl_slist* lists[kLists];
    int postFields;  // the POSTFIELDS string, which libcurl does not copy
};

bool contains(const CURLoption* options, size_t count, long option) {
    for (size_t i = 0; i < count; ++i) {
        if (options[i] == option)
            return true;
    }
    return false;
}

int listIndex(long option) {
    for (int i = 0; i < kLists; ++i) {
        if (kListOptions[i] == option)
            return i;
    }
    return -1;
}

// With function true the option is looked up among the function options, else among the data
// options; -1 means that it belongs to no callback there.
int slotOf(long option, bool function) {
    for (int i = 0; i < kSlots; ++i) {
        if ((function ? kSlotOptions[i].function : kSlotOptions[i].data) == option)
            return i;
    }
    return -1;
}

// How setopt reads the value of a supported option; form posts (HTTPPOST) take libcurl's own
// structure, which no Lua value can be, so the option is refused.
Kind kindOf(long option) {
    bool listed = false;
    for (const Constant& known : kOptions)
        listed = listed || known.value == option;
    if (!listed || option == CURLOPT_HTTPPOST)
        return Kind::Unsupported;
    // The tables are asked before the number ranges below. A function option such as
    // CURLOPT_WRITEFUNCTION (20011) would otherwise fall among the texts, and a boolean among the
    // numbers.
    if (contains(kBooleanOptions, sizeof kBooleanOptions / sizeof kBooleanOptions[0], option))
        return Kind::Boolean;
    if (listIndex(option) >= 0)
        return Kind::List;
    if (slotOf(option, true) >= 0)
        return Kind::Function;
    if (slotOf(option, false) >= 0)
        return Kind::Data;
    if (option == CURLOPT_POSTFIELDS)
        return Kind::PostFields;
    // libcurl numbers its options by type, so the rest goes by range: CURLOPT_TIMEOUT (13) is a
    // Number, CURLOPT_URL (10002) a Text and CURLOPT_INFILESIZE_LARGE (30115) an Offset.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        return Kind::Number;
    if (option >= CURLOPTTYPE_OFF_T)
        return Kind::Offset;
    return Kind::Text;
}

// The slot of the module's global lock when the program runs in multi-thread mode, else -1.
int globalLock(lua_State* L) {
    lua_getglobal(L, "global_lock_id");
    // The comparisons come before the cast, which would be undefined for NaN or a number too large
    // for int; those give -1, as a negative number does.
    const int slot =
        lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) >= 0 && lua_tonumber(L, -1) < INT_MAX
            ? int(lua_tonumber(L, -1))
            : -1;
    lua_pop(L, 1);
    return slot;
}

// The transfer with the global lock (slot lock, -1 for none) released.
CURLcode performUnlocked(int lock, CURL* easy) {
    // Lets other threads into Lua while this one waits for the network. The lock is held again
    // before the return, because the callers go on to use the state.
    if (lock >= 0)
        locking_call(lock, 0);
    const CURLcode code = curl_easy_perform(easy);
    if (lock >= 0)
        locking_call(lock, 1);
    return code;
}

// The slot is looked up before the lock is released, as reading a global needs the state.
CURLcode unlockedPerform(lua_State* L, CURL* easy) {
    return performUnlocked(globalLock(L), easy);
}

// Returns nil, the message and the code, so that a script can wrap the call in assert or look at
// the code itself.
int failure(lua_State* L, CURLcode code) {
    lua_pushnil(L);
    lua_pushstring(L, curl_easy_strerror(code));
    lua_pushnumber(L, code);
    return 3;
}

int result(lua_State* L, CURLcode code) {
    if (code != CURLE_OK)
        return failure(L, code);
    lua_pushboolean(L, 1);
    return 1;
}

// A null easy is the mark of a closed object. Both tests raise, so callers can use the handle
// without a test of their own.
CurlObject* checkObject(lua_State* L) {
    auto* object = static_cast<CurlObject*>(nexa::lua::TestUserdata(L, 1, kType));
    if (!object)
        luaL_argerror(L, 1, "invalid curl object");
    if (!object->easy)
        luaL_error(L, "attempt to use closed curl object");
    return object;
}

// luaL_unref ignores LUA_NOREF, so giving up a reference a second time changes nothing in the
// registry.
void unref(lua_State* L, int* ref) {
    luaL_unref(L, LUA_REGISTRYINDEX, *ref);
    *ref = LUA_NOREF;
}

// To be called once the handle is gone, as libcurl keeps pointers to these lists.
void freeLists(CurlObject* object) {
    for (curl_slist*& list : object->lists) {
        curl_slist_free_all(list);
        list = nullptr;
    }
}

void releaseAll(lua_State* L, CurlObject* object) {
    // The handle goes first, because it points to the lists, the POST text and this object. The
    // nulls and LUA_NOREF left behind make a second call do nothing, which is what happens when an
    // object is closed and later collected.
    if (object->easy)
        curl_easy_cleanup(object->easy);
    object->easy = nullptr;
    freeLists(object);
    for (Callback& callback : object->callbacks) {
        unref(L, &callback.function);
        unref(L, &callback.data);
    }
    unref(L, &object->postFields);
}

// ---- callbacks: each runs its Lua function in a protected call under the global lock ----

struct CallbackCall {
    CurlObject* object;
    Slot slot;
    const char* bytes;  // write and header: the chunk; read: null
    size_t size;        // write and header: its length; read: the room offered
    // Download total, downloaded, upload total and uploaded, in the order libcurl passes them.
    double progress[4];
    int command;
    // Results.
    lua_Number number;
    char* readInto;
    size_t readLength;
    bool tooLong;
};

// Runs under lua_cpcall, which passes one pointer, so arguments and results travel in the
// CallbackCall. The Lua function gets the kept data value first and then the arguments of its
// slot. Data that was not set arrives as nil, since the registry holds nothing under LUA_NOREF.
int callbackBody(lua_State* L) {
    auto* call = static_cast<CallbackCall*>(lua_touserdata(L, 1));
    const Callback& callback = call->object->callbacks[call->slot];
    lua_rawgeti(L, LUA_REGISTRYINDEX, callback.function);
    lua_rawgeti(L, LUA_REGISTRYINDEX, callback.data);
    // The data value and one argument; progress passes four numbers after the data, which makes
    // five.
    int arguments = 2;
    switch (call->slot) {
    case kWrite:
    case kHeader:
        lua_pushlstring(L, call->bytes, call->size);
        break;
    case kRead:
        lua_pushnumber(L, lua_Number(call->size));
        break;
    case kProgress:
        for (double value : call->progress)
            lua_pushnumber(L, value);
        arguments = 5;
        break;
    default:
        lua_pushnumber(L, call->command);
        break;
    }
    lua_call(L, arguments, 1);
    if (call->slot == kRead) {
        size_t length = 0;
        // A result that is no string, nil included, counts as no bytes. The test is on the type,
        // so a number is not turned into text.
        const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &length) : nullptr;
        call->tooLong = length > call->size;
        call->readLength = text && !call->tooLong ? length : 0;
        // Copied while the string is still on the stack, since it may be collected once this
        // function ends.
        if (call->readLength)
            memcpy(call->readInto, text, call->readLength);
    } else {
        // A function that returns nothing gives 0 here. For a write that means no byte was taken,
        // and libcurl ends the transfer with a write error.
        call->number = lua_tonumber(L, -1);
    }
    return 0;
}

// Runs the call's Lua function; false when it raised.
bool callLua(CallbackCall* call) {
    lua_State* L = call->object->L;
    const int lock = globalLock(L);
    // perform has released the global lock for the transfer, so it is taken for the length of the
    // Lua call and released again for the rest.
    if (lock >= 0)
        locking_call(lock, 1);
    // A Lua error has to stop here: a longjmp through libcurl's frames would leave the handle in
    // the middle of a transfer.
    const bool passed = lua_cpcall(L, callbackBody, call) == 0;
    // Removes the error message, which would otherwise pile up on the stack over many callbacks.
    if (!passed)
        lua_pop(L, 1);
    if (lock >= 0)
        locking_call(lock, 0);
    return passed;
}

// The count a write or header function reports, held within 0 and 4294967295. NaN fails the first
// test and gives 0, and the bounds are tested before the cast so that it stays in range.
size_t clampedCount(lua_Number value) {
    if (!(value > 0))
        return 0;
    return value >= 4294967295.0 ? size_t(4294967295u) : size_t(value);
}

// Serves write and header. libcurl compares the returned count with the length of the chunk, so
// the 0 after a raised error stops the transfer unless the chunk was empty.
size_t onBytes(char* data, size_t size, size_t count, void* user, Slot slot) {
    CallbackCall call{};
    call.object = static_cast<CurlObject*>(user);
    call.slot = slot;
    call.bytes = data;
    call.size = size * count;
    return callLua(&call) ? clampedCount(call.number) : 0;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    return onBytes(data, size, count, user, kWrite);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    return onBytes(data, size, count, user, kHeader);
}

// A string longer than the room libcurl offered aborts the transfer.
size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    // A function that raised an error makes this return 0, which libcurl takes as the end of the
    // data.
    CallbackCall call{};
    call.object = static_cast<CurlObject*>(user);
    call.slot = kRead;
    call.size = size * count;
    call.readInto = buffer;
    if (!callLua(&call))
        return 0;
    return call.tooLong ? CURL_READFUNC_ABORT : call.readLength;
}

int onProgress(void* user, double downloadTotal, double downloaded, double uploadTotal,
               double uploaded) {
    // libcurl goes on for 0 and aborts otherwise, so a raised error (-1) and a nonzero number from
    // the script both end the transfer. A function that returns nothing lets it go on.
    CallbackCall call{};
    call.object = static_cast<CurlObject*>(user);
    call.slot = kProgress;
    call.progress[0] = downloadTotal;
    call.progress[1] = downloaded;
    call.progress[2] = uploadTotal;
    call.progress[3] = uploaded;
    if (!callLua(&call))
        return -1;
    return call.number == 0 ? 0 : 1;
}

curlioerr onIoctl(CURL*, int command, void* user) {
    CallbackCall call{};
    call.object = static_cast<CurlObject*>(user);
    call.slot = kIoctl;
    call.command = command;
    if (!callLua(&call))
        return CURLIOE_OK;
    // A function that returns nothing gives 0, which is CURLIOE_OK.
    return curlioerr(long(call.number));
}

// The callbacks have different types and curl_easy_setopt is variadic, so each is passed in a call
// of its own instead of from a column in kSlotOptions.
CURLcode setCallback(CURL* easy, Slot slot) {
    switch (slot) {
    case kWrite:
        return curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
    case kRead:
        return curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
    case kProgress:
        return curl_easy_setopt(easy, CURLOPT_PROGRESSFUNCTION, onProgress);
    case kHeader:
        return curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    default:
        return curl_easy_setopt(easy, CURLOPT_IOCTLFUNCTION, onIoctl);
    }
}

// libcurl gets the object as a callback's data only while our function serves that slot: with
// libcurl's own function it would write into the object as into a FILE.
CURLcode bindSlot(CurlObject* object, Slot slot) {
    // Function and data can be set in either order: data that comes first is merely kept, and
    // libcurl gets both once the function is there.
    if (object->callbacks[slot].function == LUA_NOREF)
        return CURLE_OK;
    const CURLcode code = setCallback(object->easy, slot);
    return code != CURLE_OK ? code
                            : curl_easy_setopt(object->easy, kSlotOptions[slot].data, object);
}

// ---- setopt ----

CURLcode setList(lua_State* L, CurlObject* object, long option) {
    const int top = lua_gettop(L);
    // Checks the arguments before the list exists, because a Lua error raised in the loop below
    // would leak it.
    for (int i = 3; i <= top; ++i)
        luaL_checktype(L, i, LUA_TSTRING);
    curl_slist* list = nullptr;
    for (int i = 3; i <= top; ++i) {
        // curl_slist_append returns null when it has no memory and leaves the old list as it was,
        // so that one is still ours to free.
        curl_slist* longer = curl_slist_append(list, lua_tostring(L, i));
        if (!longer) {
            curl_slist_free_all(list);
            return CURLE_OUT_OF_MEMORY;
        }
        list = longer;
    }
    // libcurl does not copy the list, so the new one is set before the old one is freed. When
    // setting fails the old one stays in use and the new one is freed instead.
    const CURLcode code = curl_easy_setopt(object->easy, CURLoption(option), list);
    curl_slist*& kept = object->lists[listIndex(option)];
    curl_slist_free_all(code == CURLE_OK ? kept : list);
    if (code == CURLE_OK)
        kept = list;
    return code;
}

// Replaces *ref by a reference to the value at index.
void keep(lua_State* L, int index, int* ref) {
    // The new reference is made first: luaL_ref may raise for lack of memory, and *ref is then
    // still valid. A nil value gets LUA_REFNIL, which differs from LUA_NOREF and reads back as
    // nil.
    lua_pushvalue(L, index);
    const int fresh = luaL_ref(L, LUA_REGISTRYINDEX);
    unref(L, ref);
    *ref = fresh;
}

long checkLong(lua_State* L, int index) {
    const lua_Number value = luaL_checknumber(L, index);
    // NaN fails this test too and gives LONG_MIN. LONG_MAX may round up as a lua_Number (to 2^63
    // with 64-bit longs), so the last test has to be strict for the cast to stay in range.
    if (!(value > lua_Number(LONG_MIN)))
        return LONG_MIN;
    return value < lua_Number(LONG_MAX) ? long(value) : LONG_MAX;
}

CURLcode setValue(lua_State* L, CurlObject* object, long option, Kind kind) {
    CURL* easy = object->easy;
    const auto curlOption = CURLoption(option);
    switch (kind) {
    case Kind::Number:
        return curl_easy_setopt(easy, curlOption, checkLong(L, 3));
    case Kind::Offset:
        // curl_easy_setopt reads its argument with the type the option calls for, so an offset has
        // to be passed as curl_off_t, and a number or a boolean as long.
        return curl_easy_setopt(easy, curlOption, curl_off_t(checkLong(L, 3)));
    case Kind::Boolean:
        if (!lua_isboolean(L, 3))
            luaL_argerror(L, 3, "boolean value expected");
        return curl_easy_setopt(easy, curlOption, long(lua_toboolean(L, 3)));
    case Kind::Text:
        // libcurl copies these strings, so no reference is kept.
        return curl_easy_setopt(easy, curlOption, luaL_checkstring(L, 3));
    case Kind::PostFields: {
        const char* fields = luaL_checkstring(L, 3);
        // Keeps the string alive until it is replaced or the object is closed. libcurl measures
        // the text up to its first zero byte unless OPT_POSTFIELDSIZE is set.
        keep(L, 3, &object->postFields);
        return curl_easy_setopt(easy, curlOption, fields);
    }
    case Kind::List:
        return setList(L, object, option);
    case Kind::Function: {
        luaL_checktype(L, 3, LUA_TFUNCTION);
        const auto slot = Slot(slotOf(option, true));
        keep(L, 3, &object->callbacks[slot].function);
        return bindSlot(object, slot);
    }
    default: {
        const auto slot = Slot(slotOf(option, false));
        keep(L, 3, &object->callbacks[slot].data);
        return bindSlot(object, slot);
    }
    }
}

int setopt(lua_State* L) {
    CurlObject* object = checkObject(L);
    // Arguments are counted, not tested for nil, so that nil can be given as the data of a
    // callback.
    if (lua_gettop(L) < 3)
        return luaL_error(L, "Invalid number of arguments %d to `setopt' method", lua_gettop(L));
    const long option = long(luaL_checknumber(L, 2));
    const Kind kind = kindOf(option);
    if (kind == Kind::Unsupported)
        return luaL_error(L, "Not supported curl option %d", int(option));
    return result(L, setValue(L, object, option, kind));
}

// ---- objects ----

CurlObject* newObject(lua_State* L) {
    auto* object = static_cast<CurlObject*>(nexa::lua::NewUserdata(L, sizeof(CurlObject), kType));
    // The collector may call collect on this object during a later Lua call, so its fields must be
    // valid at once. The references cannot be left at the 0 of memset, because luaL_unref would
    // take 0 for a real one.
    memset(object, 0, sizeof *object);
    for (Callback& callback : object->callbacks)
        callback = {LUA_NOREF, LUA_NOREF};
    object->postFields = LUA_NOREF;
    object->L = L;
    return object;
}

// Gives the copy a reference of its own, so that closing one object does not release the value for
// the other.
int copyRef(lua_State* L, int ref) {
    if (ref == LUA_NOREF)
        return LUA_NOREF;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    return luaL_ref(L, LUA_REGISTRYINDEX);
}

// A duplicate handle shares the original's lists and points its callbacks' data at the original:
// the copy gets lists, references and data of its own.
CURLcode adopt(lua_State* L, CurlObject* copy, const CurlObject* original) {
    for (int i = 0; i < kSlots; ++i) {
        copy->callbacks[i].function = copyRef(L, original->callbacks[i].function);
        copy->callbacks[i].data = copyRef(L, original->callbacks[i].data);
        // Sets our function again with the copy as its data; a slot without a function is left
        // alone.
        const CURLcode code = bindSlot(copy, Slot(i));
        if (code != CURLE_OK)
            return code;
    }
    // The duplicated handle points to the same POST text, so the copy has to keep it alive too.
    copy->postFields = copyRef(L, original->postFields);
    for (int i = 0; i < kLists; ++i) {
        for (const curl_slist* entry = original->lists[i]; entry; entry = entry->next) {
            curl_slist* longer = curl_slist_append(copy->lists[i], entry->data);
            if (!longer)
                return CURLE_OUT_OF_MEMORY;
            // Stored after each entry, so that releaseAll in newCurl can free a half-made list.
            copy->lists[i] = longer;
        }
        if (original->lists[i]) {
            const CURLcode code = curl_easy_setopt(copy->easy, kListOptions[i], copy->lists[i]);
            if (code != CURLE_OK)
                return code;
        }
    }
    return CURLE_OK;
}

int newCurl(lua_State* L) {
    const CurlObject* original = nullptr;
    if (!lua_isnoneornil(L, 1))
        original = checkObject(L);
    // The object is made before the handle, so the handle has an owner that frees it if something
    // raises later.
    CurlObject* object = newObject(L);
    object->easy = original ? curl_easy_duphandle(original->easy) : curl_easy_init();
    if (!object->easy)
        return failure(L, CURLE_FAILED_INIT);
    if (original) {
        const CURLcode code = adopt(L, object, original);
        if (code != CURLE_OK) {
            // Released at once and not left to the collector, since callbacks that were not yet
            // bound again may still lead to the original.
            releaseAll(L, object);
            return failure(L, code);
        }
    }
    return 1;
}

int perform(lua_State* L) {
    CurlObject* object = checkObject(L);
    // Callbacks run on the state that runs this transfer: the one kept at creation may be a
    // thread that has ended since.
    object->L = L;
    return result(L, unlockedPerform(L, object->easy));
}

// An empty list is nil, not an empty table; entries are numbered from 1.
int pushList(lua_State* L, curl_slist* list) {
    if (!list) {
        lua_pushnil(L);
        return 1;
    }
    lua_newtable(L);
    int index = 0;
    for (const curl_slist* entry = list; entry; entry = entry->next) {
        lua_pushstring(L, entry->data);
        lua_rawseti(L, -2, ++index);
    }
    return 1;
}

int getinfo(lua_State* L) {
    CurlObject* object = checkObject(L);
    const long info = long(luaL_checknumber(L, 2));
    const auto code = CURLINFO(info);
    CURLcode rv = CURLE_OK;
    // The type of the answer is in the number: CURLINFO_RESPONSE_CODE is 0x200002, and its
    // 0x200000 part says long. libcurl writes through a pointer of that type, so the variable has
    // to match.
    switch (info & CURLINFO_TYPEMASK) {
    case CURLINFO_STRING: {
        char* text = nullptr;
        rv = curl_easy_getinfo(object->easy, code, &text);
        if (rv == CURLE_OK) {
            // An answer can be absent without an error, such as the content type of a response
            // that sent none. That is a single nil, while a failure brings the message and the
            // code as well.
            text ? lua_pushstring(L, text) : lua_pushnil(L);
            return 1;
        }
        break;
    }
    case CURLINFO_LONG:
    case CURLINFO_DOUBLE: {
        long whole = 0;
        double real = 0;
        rv = (info & CURLINFO_TYPEMASK) == CURLINFO_LONG
                 ? curl_easy_getinfo(object->easy, code, &whole)
                 : curl_easy_getinfo(object->easy, code, &real);
        if (rv == CURLE_OK) {
            lua_pushnumber(L, (info & CURLINFO_TYPEMASK) == CURLINFO_LONG ? whole : real);
            return 1;
        }
        break;
    }
    default:
        // Of the pointer kind only the two string lists; the others are libcurl structures.
        if (code != CURLINFO_SSL_ENGINES && code != CURLINFO_COOKIELIST) {
            lua_pushnil(L);
            lua_pushfstring(L, "Invalid CURLINFO number: %d", int(info));
            return 2;
        }
        curl_slist* list = nullptr;
        rv = curl_easy_getinfo(object->easy, code, &list);
        if (rv == CURLE_OK) {
            pushList(L, list);
            // libcurl makes both lists for the caller, who has to free them once the entries are
            // in the table.
            curl_slist_free_all(list);
            return 1;
        }
        break;
    }
    return failure(L, rv);
}

// A second close raises the error for a closed object, because checkObject refuses it.
int closeCurl(lua_State* L) {
    releaseAll(L, checkObject(L));
    lua_pushboolean(L, 1);
    return 1;
}

// Takes the pointer without checkObject, which would raise for an object that the script has
// closed already.
int collect(lua_State* L) {
    releaseAll(L, static_cast<CurlObject*>(lua_touserdata(L, 1)));
    return 0;
}

// ---- escape, unescape ----

const char* checkText(lua_State* L, size_t* length) {
    if (lua_isnoneornil(L, 1))
        luaL_error(L, "string parameter expected");
    return luaL_checklstring(L, 1, length);
}

int escape(lua_State* L) {
    size_t length;
    const char* text = checkText(L, &length);
    // libcurl takes the length as an int, so a longer text is refused before the cast.
    if (length > INT_MAX)
        return luaL_error(L, "string too long");
    // The length is passed along, so zero bytes are escaped too; "a b" becomes "a%20b". The
    // function works without a handle.
    char* escaped = curl_easy_escape(nullptr, text, int(length));
    if (!escaped)
        return luaL_error(L, "not enough memory");
    // Lua makes its own copy before the text is freed. Escaped text has no zero bytes, so its end
    // is found without a length.
    lua_pushstring(L, escaped);
    curl_free(escaped);
    return 1;
}

int unescape(lua_State* L) {
    size_t length;
    const char* text = checkText(L, &length);
    if (length > INT_MAX)
        return luaL_error(L, "string too long");
    int outLength = 0;
    char* plain = curl_easy_unescape(nullptr, text, int(length), &outLength);
    if (!plain)
        return luaL_error(L, "not enough memory");
    // "%00" turns into a zero byte, so the length libcurl reports is used and not the terminator.
    lua_pushlstring(L, plain, size_t(outLength));
    curl_free(plain);
    return 1;
}

// ---- url_post ----

// Brings the pages of a large response in on another core while the transfer fills it, so that
// the receiving thread writes into memory that is already there instead of taking a page fault
// every 4 KiB. Populating only faults in absent pages: no byte is ever changed. The worker is
// stopped before the response moves or goes. Without a thread or MADV_POPULATE_WRITE the pages
// simply fault as they are written.
class PageWarmer {
public:
    PageWarmer() = default;
    PageWarmer(const PageWarmer&) = delete;
    PageWarmer& operator=(const PageWarmer&) = delete;
    ~PageWarmer() { stop(); }

    // Warms the whole pages of [from, to).
    void start(unsigned char* from, unsigned char* to) {
        // One worker at a time: assigning to a std::thread that is still joinable would end the
        // program.
        stop();
        const Range range = pages(from, to);
        if (range.size() < kWarmMinimum)
            return;
        try {
            // The range is captured by value because the local is gone when start returns. If no
            // thread can be made, the exception is swallowed and the transfer goes on without
            // warming.
            worker = std::thread([this, range] { warm(range); });
        } catch (const std::system_error&) {
        }
    }

    // quit goes back to false after the join, so that a later start can work; reset any earlier,
    // the worker might miss the signal.
    void stop() {
        quit = true;
        if (worker.joinable())
            worker.join();
        quit = false;
    }

private:
    struct Range {
        uintptr_t begin, end;
        // A span inside one page can round to an end below its beginning, which has to count as
        // empty.
        uintptr_t size() const { return end > begin ? end - begin : 0; }
    };

    static Range pages(unsigned char* from, unsigned char* to) {
        // Rounds inward, so pages shared with bytes outside the span are left out. With 4 KiB
        // pages 5000 to 20000 becomes 8192 to 16384. The masks rely on the page size being a power
        // of two.
        const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        return {(reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1),
                reinterpret_cast<uintptr_t>(to) & ~(page - 1)};
    }

    void warm(Range range) {
        // The last step is cut to the rest of the range, and the first failure ends the worker.
        for (uintptr_t at = range.begin; at < range.end && !quit; at += kWarmStep)
            if (madvise(reinterpret_cast<void*>(at), std::min<uintptr_t>(kWarmStep, range.end - at),
                        MADV_POPULATE_WRITE) != 0)
                return;
    }

    std::thread worker;
    // Written by the receiving thread and read by the worker, hence atomic.
    std::atomic<bool> quit{false};
};

// The response body in a mapping of its own, grown with mremap (no copy) and owned by a userdata
// on the Lua stack whose collector unmaps what url_post did not. The body starts kBodyOffset bytes
// in and is followed by one spare byte (the string's zero). A body may hold secrets: its pages
// leave the process with munmap, and the kernel clears them before any other use.
struct Response {
    // Null while nothing is mapped and after the block has gone to Lua.
    unsigned char* data;
    // The size of the whole mapping, offset and spare byte included, as munmap and mremap need it.
    size_t capacity;
    // Bytes of the body received so far, at most room().
    size_t length;

    unsigned char* body() const { return data + kBodyOffset; }
    // Bytes the body may take without growing.
    size_t room() const { return data ? capacity - kBodyOffset - 1 : 0; }
    // Maps room for a body of size bytes (and no more pages than that needs).
    bool resize(size_t size) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        // Keeps the sum and the rounding in the next step from wrapping.
        if (size > SIZE_MAX - kBodyOffset - page)
            return false;
        // Offset, body and spare byte, rounded up to whole pages: a body of 4096 bytes takes more
        // than one page of 4 KiB.
        const size_t mapped = (kBodyOffset + size + 1 + page - 1) & ~(page - 1);
        if (mapped == capacity)
            return true;
        // Growing large, the body moves once into a mapping on 2 MiB pages where the kernel has
        // them; else the mapping grows or shrinks where it is when it can.
        if (!data || (capacity < kLargeBody && mapped >= kLargeBody)) {
            unsigned char* area = nexa::primitives::mapLargeAnonymous(mapped, false);
            if (!area)
                return false;
            if (data) {
                // The received bytes are copied before the old mapping goes. When the new area
                // cannot be had, the function has already left and the old mapping is still whole.
                memcpy(area + kBodyOffset, data + kBodyOffset, length);
                munmap(data, capacity);
            }
            data = area;
        } else {
            // May move the mapping, so a pointer from body() has to be taken again after a resize.
            // On failure the old mapping stays in place.
            void* area = mremap(data, capacity, mapped, MREMAP_MAYMOVE);
            if (area == MAP_FAILED)
                return false;
            data = static_cast<unsigned char*>(area);
        }
        capacity = mapped;
        return true;
    }
    // Leaves the fields empty, so a later call by the collector finds nothing to unmap.
    void release() {
        if (data)
            munmap(data, capacity);
        forget();
    }
    // The mapping is someone else's now.
    void forget() {
        data = nullptr;
        capacity = 0;
        length = 0;
    }
};

int collectResponse(lua_State* L) {
    static_cast<Response*>(lua_touserdata(L, 1))->release();
    return 0;
}

// What onBody gets through CURLOPT_WRITEDATA. The pointers are borrowed: urlPost keeps what they
// lead to until the transfer is over.
struct Body {
    Response* response;
    CURL* easy;
    PageWarmer* warmer;
};

// The announced length, when there is one, is taken at once; else the buffer doubles.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const size_t chunk = size * count;
    Response* response = body->response;
    // length does not exceed room, so the subtraction cannot wrap.
    if (chunk > response->room() - response->length) {
        curl_off_t announced = -1;
        curl_easy_getinfo(body->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        // The announced length is used when it holds what has come plus this chunk; it stays -1
        // when the server sent none.
        size_t grown = announced > 0 && size_t(announced) >= response->length + chunk
                           ? size_t(announced)
                           : response->room();
        // With room 4000, 3000 bytes received and a chunk of 6000, grown goes from 4000 over 8000
        // to 16000. If doubling would wrap, the exact need is taken.
        while (grown - response->length < chunk)
            grown = grown * 2 > grown ? grown * 2 : response->length + chunk;
        // resize may move or unmap the area the worker is touching, so the worker has to end
        // first.
        body->warmer->stop();
        // A count below the chunk length makes libcurl end the transfer with a write error, which
        // url_post returns to the script.
        if (!response->resize(grown))
            return 0;
        // A doubled buffer may stay partly empty, so it is not warmed. The range starts behind
        // this chunk, whose pages the memcpy below brings in itself.
        if (announced > 0 && grown == size_t(announced))
            body->warmer->start(response->body() + response->length + chunk,
                                response->body() + grown);
    }
    memcpy(response->body() + response->length, data, chunk);
    response->length += chunk;
    return chunk;
}

// A large body becomes a string in the block it was received in: the response's mapping is handed
// to the state's allocator as the block of the string, and Lua then copies the body onto itself,
// so no byte moves. No Lua code may run between the handover and the string's allocation: given
// the block first, its own bytes would become the answer. So the collector (and with it every
// finalizer) is stopped and the debug hook taken off meanwhile, and the string passes through no
// table. The collector runs again afterwards, even where a script had stopped it (Lua 5.1 cannot
// tell).
struct Handover {
    const nexa::lua::LargeBlocks* blocks;
    Response* response;
};

// Runs in a protected call, so that a failed allocation comes back to pushBody, which has the hook
// and the collector to restore.
int pushAdopted(lua_State* L) {
    auto* handover = static_cast<Handover*>(lua_touserdata(L, 1));
    Response* response = handover->response;
    const size_t length = response->length;
    // Taken before forget clears the data pointer it is computed from.
    const auto* text = reinterpret_cast<const char*>(response->body());
    // The size named has to be the one lua_pushlstring asks the allocator for: header, body and
    // terminating zero.
    handover->blocks->adopt(L, response->data, response->capacity,
                            nexa::lua::kLuaStringHead + length + 1);
    // The block has a new owner, so the response must not unmap it later.
    response->forget();
    lua_pushlstring(L, text, length);
    return 1;
}

// Pushes the body as a string and lets go of the response.
void pushBody(lua_State* L, Response* response, const nexa::lua::LargeBlocks* blocks) {
    // The body is copied when the state has no such allocator, when the string would be too small
    // for a block of this kind, or when the mapping could not be cut to the body's size.
    if (!blocks || nexa::lua::kLuaStringHead + response->length + 1 < nexa::lua::kLargeBlockFrom ||
        !response->resize(response->length)) {
        lua_pushlstring(L, reinterpret_cast<const char*>(response->body()), response->length);
        response->release();
        return;
    }
    // May live on the C stack because lua_pcall comes back here before the function ends.
    Handover handover{blocks, response};
    // Pushed before the collector is stopped and the block handed over, because making a closure
    // allocates memory.
    lua_pushcfunction(L, pushAdopted);
    lua_pushlightuserdata(L, &handover);
    const lua_Hook hook = lua_gethook(L);
    const int hookMask = lua_gethookmask(L);
    const int hookCount = lua_gethookcount(L);
    lua_sethook(L, nullptr, 0, 0);
    lua_gc(L, LUA_GCSTOP, 0);
    // Errors are caught so that the lines below run in either case; one that jumped past them
    // would leave the collector stopped and the script's hook gone.
    const int status = lua_pcall(L, 1, 1, 0);
    lua_gc(L, LUA_GCRESTART, 0);
    lua_sethook(L, hook, hookMask, hookCount);
    blocks->settle(L);
    // Does nothing when the block was handed over, and frees the mapping when the call failed
    // before that.
    response->release();
    // The error is passed on once the collector and the hook are back.
    if (status != 0)
        lua_error(L);
}

// The texts belong to the Lua strings in url_post's argument slots or are literals, so those slots
// have to be kept until the transfer is over.
struct PostArguments {
    const char* url;
    const char* fields;
    size_t fieldsLength;
    const char* caFile;
    const char* certFile;
    long timeout;
};

// Peer and host name are always verified: against the CA file when one is given, else against
// the system's store.
CURLcode preparePost(CURL* easy, const PostArguments& post, curl_slist** headers, Body* body) {
    *headers = curl_slist_append(nullptr, post.fieldsLength
                                              ? "Content-Type: application/x-www-form-urlencoded"
                                              : "Content-Type:");
    // For an empty body the line "Content-Type:" makes libcurl send no such header. The list goes
    // out through the parameter even if a later step fails, and urlPost frees it.
    if (!*headers)
        return CURLE_OUT_OF_MEMORY;
    // From here on an option is set when those before it succeeded, so the code returned is that
    // of the first failure.
    CURLcode code = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    if (code == CURLE_OK)
        code = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (code == CURLE_OK && *post.caFile)
        code = curl_easy_setopt(easy, CURLOPT_CAINFO, post.caFile);
    if (code == CURLE_OK && *post.certFile)
        code = curl_easy_setopt(easy, CURLOPT_SSLCERT, post.certFile);
    if (code == CURLE_OK)
        code = curl_easy_setopt(easy, CURLOPT_TIMEOUT, post.timeout);
    if (code == CURLE_OK)
        code = curl_easy_setopt(easy, CURLOPT_URL, post.url);
    if (code == CURLE_OK)
        code = curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (code == CURLE_OK)
        code = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, *headers);
    // With the length given, the body may hold zero bytes. libcurl does not copy it and reads it
    // from the Lua string during the transfer.
    if (code == CURLE_OK)
        code = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(post.fieldsLength));
    if (code == CURLE_OK)
        code = curl_easy_setopt(easy, CURLOPT_POSTFIELDS, post.fields);
    // A larger receive buffer than libcurl's default lets onBody be called less often, with longer
    // chunks.
    if (code == CURLE_OK)
        code = curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kPostReadSize);
    if (code == CURLE_OK)
        code = curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    if (code == CURLE_OK)
        code = curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
    return code;
}

int urlPost(lua_State* L) {
    // Missing arguments become nil and surplus ones are dropped, so the slots below have fixed
    // meanings.
    lua_settop(L, 5);
    PostArguments post{};
    post.url = luaL_checkstring(L, 1);
    post.fields = luaL_optlstring(L, 2, "", &post.fieldsLength);
    post.caFile = luaL_optstring(L, 3, "");
    post.certFile = luaL_optstring(L, 4, "");
    post.timeout = lua_isnil(L, 5) ? kDefaultPostTimeout : checkLong(L, 5);
    // Owned by the Lua stack, so collectResponse frees the mapping if an error is raised. The
    // fields are set before another Lua call, since the collector would otherwise read them unset.
    auto* response =
        static_cast<Response*>(nexa::lua::NewUserdata(L, sizeof(Response), kResponseType));
    *response = Response{nullptr, 0, 0};
    if (!response->resize(kFirstBodySize))
        return luaL_error(L, "lcurl_url_post: out of memory!");
    // Lua calls first: no Lua error may leave the easy handle behind.
    const nexa::lua::LargeBlocks* blocks = nexa::lua::FindLargeBlocks(L);
    // Read now because the lookup calls Lua; performUnlocked then needs just the number.
    const int lock = globalLock(L);
    CURL* easy = curl_easy_init();
    if (!easy)
        return failure(L, CURLE_FAILED_INIT);
    Body body{response, easy, nullptr};
    curl_slist* headers = nullptr;
    CURLcode code;
    {
        // No Lua call while the warmer lives.
        PageWarmer warmer;
        body.warmer = &warmer;
        // preparePost can leave a header list behind even when it fails, so both outcomes share
        // the cleanup below.
        code = preparePost(easy, post, &headers, &body);
        if (code == CURLE_OK)
            code = performUnlocked(lock, easy);
    }
    // The handle goes before the headers it points to. The block above has ended, so the warmer
    // has been joined and the response may be moved.
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
        response->release();
        return failure(L, code);
    }
    // Pushed before the body because the order on the stack is the order of the results: true, the
    // body and 0.
    lua_pushboolean(L, 1);
    pushBody(L, response, blocks);
    lua_pushnumber(L, 0);
    return 3;
}

// Expects the table on top of the stack; the pushed value makes that index -2.
void setConstants(lua_State* L, const Constant* constants, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        lua_pushnumber(L, lua_Number(constants[i].value));
        lua_setfield(L, -2, constants[i].name);
    }
}

void initialiseOnce() {
    curl_global_init(CURL_GLOBAL_ALL);
}

const luaL_Reg kMethods[] = {
    {"close", closeCurl}, {"setopt", setopt}, {"perform", perform},
    {"getinfo", getinfo}, {"__gc", collect},  {nullptr, nullptr},
};

// urlPost does not return the response userdata, so its finalizer is the one method it needs.
const luaL_Reg kResponseMethods[] = {{"__gc", collectResponse}, {nullptr, nullptr}};

const luaL_Reg kFunctions[] = {
    {"new", newCurl},      {"escape", escape}, {"unescape", unescape},
    {"url_post", urlPost}, {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_luacurl(lua_State* L) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    // Several Lua states may open the library from different threads, and libcurl's global setup
    // must not run in two of them at once.
    pthread_once(&once, initialiseOnce);
    // Both types have to be registered before new or url_post can make an object of them.
    nexa::lua::RegisterType(L, kType, kMethods);
    nexa::lua::RegisterType(L, kResponseType, kResponseMethods);
    luaL_register(L, "curl", kFunctions);
    lua_pushliteral(L, "LuaCurl binds the CURL easy interface to Lua");
    lua_setfield(L, -2, "_DESCRIPTION");
    lua_pushliteral(L, "luacurl");
    lua_setfield(L, -2, "_NAME");
    lua_pushliteral(L, "1.1.0");
    lua_setfield(L, -2, "_VERSION");
    // The version of the libcurl that is loaded, while the fields above are fixed texts.
    lua_pushstring(L, curl_version());
    lua_setfield(L, -2, "_CURLVERSION");
    lua_pushliteral(L, "7.19.4");
    lua_setfield(L, -2, "_SUPPORTED_CURLVERSION");
    // The library table left by luaL_register is still on top, where setConstants expects it.
    setConstants(L, kResults, sizeof kResults / sizeof kResults[0]);
    setConstants(L, kOptions, sizeof kOptions / sizeof kOptions[0]);
    setConstants(L, kValues, sizeof kValues / sizeof kValues[0]);
    setConstants(L, kInfos, sizeof kInfos / sizeof kInfos[0]);
    return 1;
}
