#!/usr/bin/env bash
# Makes the decimal-comma locale (de_DE.UTF-8) that the tests run the program under: GTK
# adopts the user's LC_NUMERIC, so a number read or written through the C library would
# change there. Safe to run again.
set -euo pipefail

if locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
    exit 0
fi
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" localedef -i de_DE -c -f UTF-8 -A /usr/share/locale/locale.alias de_DE.UTF-8
