#pragma once
// Numbers read from text the same way under every locale. GTK adopts the user's LC_NUMERIC at
// start-up, after which strtod, stod, atof and iostreams read "0.5" as 0 in German or French
// (and printf("%f") writes "0,5"). fmt's "{}" writes the shortest text that reads back, always
// with a point; these are its counterparts.
#include <cstddef>
#include <optional>
#include <string_view>

namespace tavrine::numbers {

// The decimal number at the start of `text` after blanks ("1.5 s" gives 1.5), with a point as
// the decimal separator whatever the locale; nothing when no number starts there or it is out
// of range. `used` receives the characters consumed, blanks included.
std::optional<double> read_double(std::string_view text, std::size_t* used = nullptr);

// The double that prints as the float's shortest text: 0.3f becomes 0.3, not
// 0.30000001192092896.
double widen_shortest(float value);

}  // namespace tavrine::numbers
