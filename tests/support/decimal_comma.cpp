#include "support/decimal_comma.h"

#include <clocale>
#include <cstring>

namespace tavrine::test {

DecimalCommaLocale::DecimalCommaLocale() {
  const char* now = std::setlocale(LC_NUMERIC, nullptr);
  previous_ = now ? now : "C";
  // Set only when the separator really is a comma: a missing locale must not pass unnoticed.
  active_ = std::setlocale(LC_NUMERIC, kDecimalCommaLocale) != nullptr &&
            std::strcmp(std::localeconv()->decimal_point, ",") == 0;
}

DecimalCommaLocale::~DecimalCommaLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }

}  // namespace tavrine::test
