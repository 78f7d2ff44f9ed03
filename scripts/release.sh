#!/usr/bin/env bash
# Builds a Release Veldway.app and packs the release archive with its
# appcast item (see docs/platform-standins.md, "Making a release").
#
#   scripts/release.sh [CMAKE_ARGS...]
#
# CMAKE_ARGS go to the configure step: a published release names its keys
# and its appcast there, e.g.
#   -DVW_CODESIGN_ROOT=root.pem -DVW_CODESIGN_KEY=team.key
#   -DVW_CODESIGN_CERTIFICATE=team.pem -DVW_UPDATE_PUBLIC_KEY=BASE64
#   -DVW_UPDATE_FEED_URL=https://…/appcast.xml
# Without them the build's development keys sign it and it names no appcast.
#
# Environment:
#   VW_RELEASE_BUILD_DIR  the build folder (default: build-release)
#   VW_RELEASE_OUT_DIR    where the archive and its item go (default: the
#                         build folder's release/)
#   VW_UPDATE_KEY         the private update key (default: the development
#                         key the build made)
#   VW_RELEASE_URL_BASE   the https:// folder the archive is published in
#                         (default: the appcast's folder)
#   SOURCE_DATE_EPOCH     the archive's time stamps (default: the last commit)
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VW_RELEASE_BUILD_DIR:-$source_dir/build-release}
out_dir=${VW_RELEASE_OUT_DIR:-$build_dir/release}

cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVW_BUILD_TESTS=OFF -DVW_BUILD_BENCHMARKS=OFF "$@"
cmake --build "$build_dir" --target veldway_bundle

key=${VW_UPDATE_KEY:-$build_dir/signing/update.key}
exec "$source_dir/scripts/pack-release.sh" "$build_dir/Veldway.app" "$out_dir" "$key" ${VW_RELEASE_URL_BASE:+"$VW_RELEASE_URL_BASE"}
