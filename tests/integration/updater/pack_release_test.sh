#!/usr/bin/env bash
# The release archive: packing the same bundle twice (from another folder,
# with other times, permissions and a different order on disk) gives the same
# bytes; the archive holds only Veldway.app, owned by 0/0 at one time; its
# appcast item gives its exact length and an EdDSA signature the bundle's
# SUPublicEDKey verifies; a key the bundle does not name is refused.
#
#   pack_release_test.sh SOURCE_DIR SIGNING_DIR CODESIGN_TOOL
set -euo pipefail
source_dir=$1
signing_dir=$2
codesign=$3
pack="$source_dir/scripts/pack-release.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Info.plist from the product's template: without a feed URL it names none,
# with one it names it (escaped).
cmake -DIN="$source_dir/resources/Info.plist.in" -DOUT="$scratch/plain.plist" -DVERSION=2.3.4 \
  -DKEY_FILE="$signing_dir/update.pub" -DFEED_URL= -P "$source_dir/resources/make-info-plist.cmake"
! grep -q SUFeedURL "$scratch/plain.plist" || fail "a build without a feed names SUFeedURL"

bundle="$scratch/one/Veldway.app"
mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Resources/bin" "$bundle/Contents/Resources/z" \
  "$bundle/Contents/Resources/a"
cmake -DIN="$source_dir/resources/Info.plist.in" -DOUT="$bundle/Contents/Info.plist" -DVERSION=2.3.4 \
  -DKEY_FILE="$signing_dir/update.pub" "-DFEED_URL=https://updates.example/veldway/appcast.xml?a=1&b=2" \
  -P "$source_dir/resources/make-info-plist.cmake"
grep -q '<string>https://updates.example/veldway/appcast.xml?a=1&amp;b=2</string>' "$bundle/Contents/Info.plist" ||
  fail "SUFeedURL is not in Info.plist"
printf '#!/bin/sh\nexit 0\n' >"$bundle/Contents/MacOS/Veldway"
chmod 755 "$bundle/Contents/MacOS/Veldway"
cp "$bundle/Contents/MacOS/Veldway" "$bundle/Contents/Resources/bin/veldwayd"
echo z >"$bundle/Contents/Resources/z/file"
echo a >"$bundle/Contents/Resources/a/file"
ln -s ../MacOS/Veldway "$bundle/Contents/Resources/link"
"$codesign" --sign --key "$signing_dir/team.key" --certificate "$signing_dir/team.pem" \
  --identifier dev.quillfern.Veldway "$bundle" >/dev/null

export SOURCE_DATE_EPOCH=1797000000
"$pack" "$bundle" "$scratch/out1" "$signing_dir/update.key" >"$scratch/item1.xml" 2>/dev/null

# The same bundle again, copied elsewhere under another name, with other
# times and looser permissions, its folders made in another order.
other="$scratch/two/Copy of Veldway.app"
mkdir -p "$other/Contents/Resources/z" "$other/Contents/Resources/a"
cp -a "$bundle/." "$other/"
find "$other" -exec touch -h -d '2031-01-01 12:00' {} +
chmod -R g+w "$other"
"$pack" "$other" "$scratch/out2" "$signing_dir/update.key" >"$scratch/item2.xml" 2>/dev/null

name=Veldway-2.3.4-linux-$(uname -m).tar.xz
archive="$scratch/out1/$name"
[ -f "$archive" ] || fail "no $name"
cmp "$archive" "$scratch/out2/$name" || fail "the archive differs between two packings"
cmp "$scratch/item1.xml" "$scratch/item2.xml" || fail "the appcast item differs between two packings"
cmp "$scratch/item1.xml" "$scratch/out1/${name%.tar.xz}.appcast-item.xml" || fail "the item beside the archive differs"

listing=$(tar -tvJf "$archive" --numeric-owner)
if grep -qv ' 0/0 ' <<<"$listing"; then fail "entries not owned by 0/0: $listing"; fi
if tar -tJf "$archive" | grep -qv '^Veldway.app/'; then fail "entries outside Veldway.app"; fi
[ "$(tar -tJf "$archive")" = "$(tar -tJf "$archive" | LC_ALL=C sort)" ] || fail "entries are not sorted"
[ "$(awk '{print $4, $5}' <<<"$listing" | sort -u | wc -l)" = 1 ] || fail "entries carry different times"

length=$(sed -n 's/.*length="\([0-9]*\)".*/\1/p' "$scratch/item1.xml")
[ "$length" = "$(stat -c %s "$archive")" ] || fail "the item's length $length is not the archive's"
grep -q "url=\"https://updates.example/veldway/$name\"" "$scratch/item1.xml" ||
  fail "the item does not point beside the appcast: $(cat "$scratch/item1.xml")"
sed -n 's/.*vw:edSignature="\([^"]*\)".*/\1/p' "$scratch/item1.xml" | base64 -d >"$scratch/signature"
{
  printf '\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00'
  base64 -d "$signing_dir/update.pub"
} >"$scratch/public.der"
openssl pkeyutl -verify -pubin -keyform DER -inkey "$scratch/public.der" -rawin -in "$archive" \
  -sigfile "$scratch/signature" >/dev/null || fail "the item's signature does not verify"

openssl genpkey -algorithm ed25519 -out "$scratch/another.key" 2>/dev/null
if "$pack" "$bundle" "$scratch/out3" "$scratch/another.key" >/dev/null 2>&1; then
  fail "packed with a key the bundle does not name"
fi
echo "pack_release_test: ok"
