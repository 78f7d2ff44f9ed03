#!/usr/bin/env bash
# Packs a built and signed Veldway.app into the release archive, signs the
# archive with the update key and writes (and prints) its appcast item.
#
#   scripts/pack-release.sh BUNDLE OUT_DIR UPDATE_KEY [URL_BASE]
#
# BUNDLE      the Veldway.app folder to pack
# OUT_DIR     where Veldway-<version>-linux-<arch>.tar.xz and its item
#             (….appcast-item.xml) go
# UPDATE_KEY  the private update key (PEM) whose public half the bundle's
#             Info.plist holds under SUPublicEDKey
# URL_BASE    the https:// folder the archive is published in; by default
#             the folder of the bundle's SUFeedURL
#
# The archive is reproducible: entries sorted by name, every time set to
# SOURCE_DATE_EPOCH (or the last commit's time), owner and group 0, and
# fixed permissions and xz settings, so the same bundle gives the same bytes.
set -euo pipefail

if [ $# -lt 3 ]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
fi
bundle=$1
out_dir=$2
key=$3
url_base=${4:-}

die() {
  echo "pack-release.sh: $*" >&2
  exit 1
}

[ -d "$bundle/Contents" ] || die "$bundle is not an application bundle"
[ -r "$key" ] || die "cannot read the update key $key"
info="$bundle/Contents/Info.plist"

# One text value of Info.plist (the bundle's own file is XML).
plist_value() {
  tr -d '\n\r\t' <"$info" | grep -o "<key>$1</key> *<string>[^<]*</string>" | sed 's/.*<string>\(.*\)<\/string>/\1/' || true
}

version=$(plist_value CFBundleShortVersionString)
build=$(plist_value CFBundleVersion)
public_key=$(plist_value SUPublicEDKey)
feed_url=$(plist_value SUFeedURL | sed 's/&amp;/\&/g')
[ -n "$version" ] || die "$info names no CFBundleShortVersionString"
[ -n "$build" ] || build=$version
[ -n "$public_key" ] || die "$info names no SUPublicEDKey"
if [ -z "$url_base" ]; then
  if [ -n "$feed_url" ]; then
    url_base=${feed_url%/*}
  else
    url_base="https://example.invalid/releases"
    echo "pack-release.sh: the bundle names no SUFeedURL; the item points at $url_base (give URL_BASE)" >&2
  fi
fi
case "$url_base" in
https://*) ;;
*) die "the archive must be published over https://, not at $url_base" ;;
esac

epoch=${SOURCE_DATE_EPOCH:-}
if [ -z "$epoch" ]; then
  epoch=$(git -C "$(dirname "$0")" log -1 --format=%ct 2>/dev/null) || die "set SOURCE_DATE_EPOCH (no git history here)"
fi

name="Veldway-$version-linux-$(uname -m).tar.xz"
mkdir -p "$out_dir"
archive="$out_dir/$name"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The archive always holds "Veldway.app", whatever the folder is called here.
bundle_abs=$(cd "$bundle" && pwd)
base=$(basename "$bundle_abs")
LC_ALL=C tar --create --format=gnu --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
  --mode='u+rwX,go+rX,go-w' --no-acls --no-xattrs --no-selinux --hard-dereference \
  --transform="s,^$base,Veldway.app,SH" -C "$(dirname "$bundle_abs")" "$base" >"$work/archive.tar"
xz -T1 -6 --check=crc64 -c "$work/archive.tar" >"$work/archive.tar.xz"
mv "$work/archive.tar.xz" "$archive"

# The EdDSA signature of the whole archive, checked against the bundle's own
# SUPublicEDKey: an archive its update key cannot verify is never published.
openssl pkeyutl -sign -inkey "$key" -rawin -in "$archive" -out "$work/signature" ||
  die "cannot sign with $key"
{
  printf '\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00'
  printf '%s' "$public_key" | base64 -d
} >"$work/public.der"
openssl pkeyutl -verify -pubin -keyform DER -inkey "$work/public.der" -rawin -in "$archive" \
  -sigfile "$work/signature" >/dev/null ||
  die "the key $key is not the update key this bundle's SUPublicEDKey names"
signature=$(base64 -w0 "$work/signature")
length=$(stat -c %s "$archive")
pub_date=$(LC_ALL=C date -u -d "@$epoch" '+%a, %d %b %Y %H:%M:%S +0000')

item="$out_dir/${name%.tar.xz}.appcast-item.xml"
cat >"$item" <<ITEM
<item>
  <title>Veldway $version</title>
  <pubDate>$pub_date</pubDate>
  <vw:version>$build</vw:version>
  <vw:shortVersionString>$version</vw:shortVersionString>
  <description><![CDATA[<p>Veldway $version.</p>]]></description>
  <enclosure url="$url_base/$name" length="$length" type="application/x-xz"
             vw:os="linux" vw:version="$build" vw:shortVersionString="$version"
             vw:edSignature="$signature"/>
</item>
ITEM
echo "$archive" >&2
cat "$item"
