/*
 * Table tests for two store-name functions. IsNameInsideStore is checked against names from the
 * line that stay below the store directory and names that leave it by a root, a drive or "..", or
 * that name a device or a stream. DropTrailingBlanksAndDots is checked on every component of a
 * name. Each failing row prints its own name.
 */
#include "store_files/store_names.h"

#include <gtest/gtest.h>

namespace davrilon {
namespace {

TEST(StoreNames, NamesFromTheLineMustStayInsideTheStore) {
  struct Case {
    const char* name;
    bool inside;
  };
  // A "." component is dropped, so "dane/./x.zip" is inside, but "." alone is refused like the
  // empty name. A device name is refused with any extension and in any component ("lpt9.zip",
  // "COM1\X.ZIP"). "COM10.ZIP" and "NULA.ZIP" only begin like a device.
  for (const Case& c :
       {Case{"CENNIK.ZIP", true}, Case{"DANE\\CENNIK.ZIP", true}, Case{"dane/./x.zip", true},
        Case{"\\WINDOWS\\X.DLL", false}, Case{"/etc/passwd", false}, Case{"C:X.ZIP", false},
        Case{"c:\\x.zip", false}, Case{"..\\X.ZIP", false}, Case{"DANE\\..\\..\\X", false},
        Case{"", false}, Case{".", false},
        // What the store PCs' file system takes for a device or a stream.
        Case{"NUL", false}, Case{"con", false}, Case{"COM1", false}, Case{"lpt9.zip", false},
        Case{"DANE\\AUX.TXT", false}, Case{"PRN .ZIP", false}, Case{"COM1\\X.ZIP", false},
        Case{"CONOUT$", false}, Case{"CENNIK.ZIP:ukryty", false}, Case{"A<B.ZIP", false},
        Case{"A|B", false}, Case{"A?.ZIP", false}, Case{"*.ZIP", false}, Case{"A\"B", false},
        Case{"A\x01"
             "B.ZIP",
             false},
        Case{"A\tB", false},
        // Names that only begin like a device are files.
        Case{"CONSOLE.TXT", true}, Case{"COM10.ZIP", true}, Case{"NULA.ZIP", true},
        Case{"AUXILIA\\PRNX.ZIP", true}, Case{"CENNIK\xb3.ZIP", true}}) {
    EXPECT_EQ(IsNameInsideStore(c.name), c.inside) << c.name;
  }
}

TEST(StoreNames, TrailingBlanksAndDotsOfEveryComponentAreDropped) {
  struct Case {
    const char* given;
    const char* taken;
  };
  // Components made of dots alone stay as given ("." and "..\X"), and inner blanks stay ("A
  // B.ZIP").
  for (const Case& c : {Case{"CENNIK.ZIP  ", "CENNIK.ZIP"}, Case{"CENNIK.ZIP. .", "CENNIK.ZIP"},
                        Case{"DANE. \\F.ZIP", "DANE\\F.ZIP"}, Case{"A B.ZIP", "A B.ZIP"},
                        Case{"..\\X ", "..\\X"}, Case{".", "."}}) {
    EXPECT_EQ(DropTrailingBlanksAndDots(c.given), c.taken) << c.given;
  }
}

}  // namespace
}  // namespace davrilon
