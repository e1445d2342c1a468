// The time-stamp account in the Secret Service: run by with_keyring.sh inside a private D-Bus
// session with gnome-keyring; secret-tool (libsecret-tools) seeds and judges the items.
#include "TsaCredentials.h"

#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

namespace {

// The first two tests both use this address as the lookup key, and they leave their items in the
// keyring.
constexpr const char* address = "http://127.0.0.1:8080/cdie/DtsService";

}  // namespace

TEST(TsaCredentials, AccountsAreReadFromTheSecretService) {
    // The item is made by secret-tool, not by store, so this proves that find works by the url
    // attribute on an item it did not write. The second argument is the password, which
    // secret-tool reads from standard input.
    peerkit::runOk({"secret-tool", "store", "--label=Marcatura", "url", address, "user", "mario"},
                   "segreta & lunga");
    std::string user, password;
    ASSERT_TRUE(TsaCredentials::find(address, &user, &password));
    EXPECT_EQ(user, "mario");
    EXPECT_EQ(password, "segreta & lunga");
    // The path is the same and only the host differs, so the whole address has to match.
    EXPECT_FALSE(TsaCredentials::find("http://altro/cdie/DtsService", &user, &password));
}

TEST(TsaCredentials, StoringReplacesTheAccountOfTheAddress) {
    std::string failure;
    ASSERT_TRUE(TsaCredentials::store(address, "primo", "uno", &failure)) << failure;
    // The user differs from the first call. A replacement that also matched on the user would
    // leave both items behind, so the url alone must select the item to overwrite.
    ASSERT_TRUE(TsaCredentials::store(address, "secondo", "due=2", &failure)) << failure;
    ASSERT_TRUE(TsaCredentials::store("https://altro/", "terzo", "tre", &failure)) << failure;
    EXPECT_EQ(peerkit::runOk({"secret-tool", "lookup", "url", address}), "due=2");
    // Standard error is merged into the captured text, so lines that secret-tool writes there are
    // searched too.
    const std::string items = peerkit::run({"secret-tool", "search", "--all", "url", address}, {},
                                           {}, peerkit::StandardError::InOutput)
                                  .output;
    EXPECT_NE(items.find("attribute.user = secondo"), std::string::npos) << items;
    EXPECT_EQ(items.find("primo"), std::string::npos) << "one item per address";
    EXPECT_NE(items.find("schema = org.nexa.Tsa"), std::string::npos) << items;
    std::string user, password;
    // The later store for another address neither touched nor was touched by the items of the
    // first one.
    ASSERT_TRUE(TsaCredentials::find("https://altro/", &user, &password));
    EXPECT_EQ(user + " " + password, "terzo tre");
}

TEST(TsaCredentials, AServiceKeepsOneAccountFoundAndRemovedByTheServiceAlone) {
    // An item of the service made by another program, under an account of its own.
    peerkit::runOk(
        {"secret-tool", "store", "--label=Altro", "service", "Servizio", "account", "esterno"},
        "vecchia");
    std::string account, password;
    ASSERT_TRUE(TsaCredentials::findAccount("Servizio", &account, &password));
    EXPECT_EQ(account + " " + password, "esterno vecchia");
    std::string failure;
    // The new account name differs from "esterno", yet that item must go: the service alone is the
    // key. The password also checks that non-ASCII text survives the round trip.
    ASSERT_TRUE(TsaCredentials::storeAccount("Servizio", "mario", "àè €", &failure)) << failure;
    ASSERT_TRUE(TsaCredentials::storeAccount("Altro servizio", "anna", "x", &failure)) << failure;
    const std::string items =
        peerkit::run({"secret-tool", "search", "--all", "service", "Servizio"}, {}, {},
                     peerkit::StandardError::InOutput)
            .output;
    EXPECT_NE(items.find("attribute.account = mario"), std::string::npos) << items;
    EXPECT_EQ(items.find("esterno"), std::string::npos) << "one item per service";
    ASSERT_TRUE(TsaCredentials::findAccount("Servizio", &account, &password));
    EXPECT_EQ(account + " " + password, "mario àè €");
    EXPECT_TRUE(TsaCredentials::removeAccount("Servizio"));
    EXPECT_FALSE(TsaCredentials::findAccount("Servizio", &account, &password));
    EXPECT_TRUE(TsaCredentials::findAccount("Altro servizio", &account, &password));
    // Removing a service that has no item still returns true, so true does not mean that something
    // was deleted.
    EXPECT_TRUE(TsaCredentials::removeAccount("Nessuno"));
}
