#!/bin/sh
# fetch.sh PACKAGE INTEGRITY DEST PATCH: fetches one npm package tarball with `npm pack` (never
# `npm install`: install scripts would try to build or regenerate the grammar), checks it against
# the registry's sha512 integrity, unpacks it, applies PATCH (a file of our own that mends the
# package's sources; "-" for none) and moves the result to DEST. DEST appears only complete,
# verified and patched, marked by DEST/.verified; a tarball that fails the check is discarded.
set -eu
pkg=$1
integrity=$2
dest=$3
patch_file=${4:--}

[ -f "$dest/.verified" ] && exit 0

case "$integrity" in
  sha512-*) want=${integrity#sha512-} ;;
  *) echo "grammars: $pkg: unsupported integrity '$integrity' (want sha512-...)" >&2; exit 1 ;;
esac

mkdir -p "$(dirname "$dest")"
tmp=$(mktemp -d "$dest.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM

if ! (cd "$tmp" && npm pack "$pkg" --ignore-scripts --loglevel=error >npm.out 2>npm.err); then
  echo "grammars: npm pack $pkg failed:" >&2
  tail -n 20 "$tmp/npm.err" >&2
  exit 1
fi
set -- "$tmp"/*.tgz
if [ "$#" -ne 1 ] || [ ! -f "$1" ]; then
  echo "grammars: npm pack $pkg left no single tarball" >&2
  exit 1
fi
tgz=$1

got=$(openssl dgst -sha512 -binary "$tgz" | openssl base64 -A)
if [ "$got" != "$want" ]; then
  echo "grammars: $pkg: tarball does not match the pinned integrity" >&2
  echo "  pinned:  sha512-$want" >&2
  echo "  fetched: sha512-$got" >&2
  exit 1
fi

mkdir "$tmp/unpack"
tar -xzf "$tgz" -C "$tmp/unpack" --no-same-owner --no-same-permissions
if [ ! -d "$tmp/unpack/package" ]; then
  echo "grammars: $pkg: tarball has no package/ folder" >&2
  exit 1
fi
if [ "$patch_file" != "-" ]; then
  if ! patch -p1 --batch --forward --silent -d "$tmp/unpack/package" -i "$patch_file" >"$tmp/patch.out" 2>&1; then
    echo "grammars: $pkg: $patch_file does not apply:" >&2
    tail -n 20 "$tmp/patch.out" >&2
    exit 1
  fi
fi
touch "$tmp/unpack/package/.verified"
rm -rf "$dest"
mv "$tmp/unpack/package" "$dest"
