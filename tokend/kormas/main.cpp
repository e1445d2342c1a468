// KORMAS: serves the national services card of one reader (see KORMASToken.h).
#include "tokend/kit/Host.h"
#include "tokend/kormas/KORMASToken.h"

int main(int argc, char** argv) {
    KORMASToken token;
    return nexa::tokend::SecTokendMain(argc, argv, token);
}
