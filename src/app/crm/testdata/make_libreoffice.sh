#!/bin/sh
# Remakes libreoffice.xlsx from libreoffice.csv the way users' workbooks come: LibreOffice Calc
# reads the text as numbers and dates where it can (the leading 0 of a phone is lost, dates and
# date-times become serial days), and keeps the rest as text. Needs Debian's
# libreoffice-calc-nogui, which the setup script does not install. Run it from this folder.
set -eu
profile=$(mktemp -d)
out=$(mktemp -d)
trap 'rm -rf "$profile" "$out"' EXIT
soffice --headless -env:UserInstallation=file://"$profile" --infilter="CSV:44,34,76,1" \
  --convert-to xlsx --outdir "$out" libreoffice.csv
mv "$out/libreoffice.xlsx" libreoffice.xlsx
