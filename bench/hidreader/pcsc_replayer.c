/* A PC/SC client in C for the layer's benchmark, built once against libtavrinpcsc.so and once
   against libpcsclite:
     pcsc_replayer transmit N READER-PREFIX   N SCardTransmit of a 5-byte READ BINARY (258-byte
   answer) pcsc_replayer cycles N READER-PREFIX     N list/connect/status/disconnect cycles It
   prints "transmit <per second> <microseconds each> last <hex of the last answer>" or "cycles <per
   second> <microseconds each> rss10 <KiB> rss <KiB> protocol <SCardStatus's> atr <hex>". */
#include <PCSC/winscard.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static long rssKiB(void) {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "VmRSS:", 6) == 0)
            kib = strtol(line + 6, NULL, 10);
    if (f)
        fclose(f);
    return kib;
}

/* The first reader whose name starts with prefix, copied into name. */
static int findReader(SCARDCONTEXT context, const char* prefix, char* name, size_t size) {
    char list[4096];
    DWORD length = sizeof list;
    if (SCardListReaders(context, NULL, list, &length) != SCARD_S_SUCCESS)
        return 0;
    for (const char* r = list; *r; r += strlen(r) + 1)
        if (strncmp(r, prefix, strlen(prefix)) == 0 && strlen(r) < size) {
            strcpy(name, r);
            return 1;
        }
    return 0;
}

static int transmit(SCARDCONTEXT context, const char* reader, long n) {
    SCARDHANDLE card;
    DWORD protocol;
    if (SCardConnect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol))
        return 1;
    static const BYTE command[5] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    BYTE answer[300];
    DWORD length = 0;
    const double start = now();
    for (long i = 0; i < n; ++i) {
        length = sizeof answer;
        if (SCardTransmit(card, SCARD_PCI_T1, command, sizeof command, NULL, answer, &length))
            return 1;
    }
    const double spent = now() - start;
    printf("transmit %.1f %.2f last ", (double)n / spent, spent * 1e6 / (double)n);
    for (DWORD i = 0; i < length; ++i)
        printf("%02x", answer[i]);
    printf("\n");
    return SCardDisconnect(card, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS;
}

/* What SCardStatus gave in the last cycle, printed for the comparison of the two runs. */
static BYTE lastAtr[33];
static DWORD lastAtrLength, lastProtocol;

static int cycle(SCARDCONTEXT context, const char* prefix) {
    char reader[256];
    if (!findReader(context, prefix, reader, sizeof reader))
        return 1;
    SCARDHANDLE card;
    DWORD protocol, state, nameLength = sizeof reader, atrLength = sizeof lastAtr;
    char name[256];
    if (SCardConnect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) ||
        SCardStatus(card, name, &nameLength, &state, &lastProtocol, lastAtr, &atrLength))
        return 1;
    lastAtrLength = atrLength;
    return SCardDisconnect(card, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS;
}

static int cycles(SCARDCONTEXT context, const char* prefix, long n) {
    long rss10 = -1;
    const double start = now();
    for (long i = 0; i < n; ++i) {
        if (cycle(context, prefix))
            return 1;
        if (i == 9)
            rss10 = rssKiB();
    }
    const double spent = now() - start;
    printf("cycles %.1f %.2f rss10 %ld rss %ld protocol %lu atr ", (double)n / spent,
           spent * 1e6 / (double)n, rss10, rssKiB(), (unsigned long)lastProtocol);
    for (DWORD i = 0; i < lastAtrLength; ++i)
        printf("%02x", lastAtr[i]);
    printf("\n");
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    const long n = atol(argv[2]);
    SCARDCONTEXT context;
    if (SCardEstablishContext(SCARD_SCOPE_USER, NULL, NULL, &context))
        return 1;
    int failed = 1;
    char reader[256];
    if (strcmp(argv[1], "transmit") == 0 && findReader(context, argv[3], reader, sizeof reader))
        failed = transmit(context, reader, n);
    else if (strcmp(argv[1], "cycles") == 0)
        failed = cycles(context, argv[3], n);
    SCardReleaseContext(context);
    if (failed)
        fprintf(stderr, "pcsc_replayer: %s failed\n", argv[1]);
    return failed;
}
