#!/usr/bin/env bash
# Makes the locales the tests run under: GTK adopts the user's locale, so a number read or
# written through the C library would change under the decimal-comma de_DE.UTF-8, and a
# case-insensitive comparison under the single-byte tr_TR.ISO-8859-9 (dotless i). Safe to run
# again.
set -euo pipefail

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
    "${sudo_cmd[@]}" localedef -i de_DE -c -f UTF-8 -A /usr/share/locale/locale.alias de_DE.UTF-8
fi
if ! locale -a 2>/dev/null | grep -qix 'tr_TR\.iso-\?8859-\?9'; then
    "${sudo_cmd[@]}" localedef -i tr_TR -c -f ISO-8859-9 -A /usr/share/locale/locale.alias tr_TR.ISO-8859-9
fi
