// XmlDocument::parseFile of a large document:
//   xml_bench parse FILE   parses, nothing more (the timed run)
//   xml_bench count FILE   parses and prints the namespaces kept and the number of "e" elements
//                          below the root, for comparing with xmllint
#include <cstdio>
#include <string>

#include "XmlDocument.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: xml_bench parse|count FILE\n");
        return 2;
    }
    XmlDocument doc(nullptr);
    if (!doc.parseFile(argv[2])) {
        fprintf(stderr, "parse failed\n");
        return 1;
    }
    if (std::string(argv[1]) != "count")
        return 0;
    unsigned long elements = 0;
    for (bool found = doc.findDescendant("e"); found; found = doc.findNext("e"))
        ++elements;
    printf("%zu %lu\n", doc.getNamespaces().size(), elements);
    return 0;
}
