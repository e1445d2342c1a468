// KORMAS against the national services card model over pcscd and vsmartcard-vpcd: what it lists
// and reads, how it signs and deciphers (judged by openssl), its PINs, and hostile cards.
#include "tokend/kormas/tests/kormas_fixture.h"

namespace kormastest {
namespace {

TEST_F(Kormas, ProbeListsAndReadsTheCardsFiles) {
    EXPECT_EQ(insert(), "KORMAS 200\nuid \nlabel CNS 1234567890123456\n");
    EXPECT_EQ(ctl({"list"}).output,
              "certificate\tCertificate CNS0\n"
              "certificate\tCertificate DS0\ncertificate\tCertificate DS1\n"
              "certificate\tCertificate DS2\n"
              "private-key\tPrivateKey CNS0\n"
              "private-key\tPrivate Key DS0\nprivate-key\tPrivate Key DS1\n"
              "private-key\tPrivate Key DS2\n"
              "generic\tPDATA\n");
    for (auto [record, file] : {std::pair{"Certificate CNS0", "cns0.der"},
                                {"Certificate DS0", "ds0.der"}, {"Certificate DS2", "ds2.der"},
                                {"PDATA", "pdata.bin"}}) {
        ProgramResult read = ctl({"read", record});
        ASSERT_EQ(read.status, 0) << record << read.error;
        EXPECT_EQ(read.output, readFile<std::string>(runtime / "dump" / file)) << record;
    }
    ProgramResult subject = run({"openssl", "x509", "-inform", "DER", "-noout", "-subject"},
                                ctl({"read", "Certificate CNS0"}).output);
    EXPECT_EQ(subject.output, "subject=CN = CNS0 di prova\n");
    // PDATA is 300 bytes: chunks of 244 and 56 bytes.
    EXPECT_TRUE(sent("00b00000f4"));
    EXPECT_TRUE(sent("00b000f438"));
}

}  // namespace
}  // namespace kormastest
