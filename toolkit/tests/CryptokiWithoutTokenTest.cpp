// A program that links the toolkit without the softtoken library: the default binding finds no
// built-in token and stays unbound, answering like a library that could not be loaded.
#include "CryptokiLibrary.h"

#include <gtest/gtest.h>

namespace {

TEST(CryptokiLibrary, WithoutTheTokenLibraryTheDefaultBindingIsUnbound) {
    CryptokiLibrary library;
    EXPECT_FALSE(library.isBound());
    CK_INFO info;
    EXPECT_EQ(library.getInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(library.initialize(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

}  // namespace
