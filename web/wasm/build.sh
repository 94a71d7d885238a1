#!/bin/sh
# Builds the web viewer's screen decoder module from the desktop viewer's own decoder sources:
# web/wasm/out/screen_decoder_module.mjs (an ES module factory) and screen_decoder_module.wasm.
# Needs only the Debian emscripten package; nothing is fetched.
#   web/wasm/build.sh [OUT_DIR]     (default: web/wasm/out)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$here/out}
mkdir -p "$out"

# Debian's emscripten runs its JavaScript tools with the system's node, whose own module path
# may not include the Debian node packages those tools need (acorn).
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"
# The compiler cache lives in the package; a private copy is only needed if it is not writable.
command -v emcc >/dev/null || { echo "emcc not found: install the Debian package emscripten" >&2; exit 1; }

sources="
  $here/decoder_exports.cpp
  $root/desktop/viewer/screen_decoder.cpp
  $root/desktop/viewer/screen_image.cpp
  $root/desktop/viewer/pointer_state.cpp
  $root/desktop/viewer/pointer_picture.cpp
  $root/desktop/viewer/bitmap_file.cpp
  $root/codec/decoders.cpp
  $root/pack/value.cpp
  $root/pack/packed_form.cpp
"

exports=_malloc,_free
for f in create destroy apply_screen rect_count rects width height rgba apply_cursor cursor_flags \
         cursor_field cursor_user cursor_user_size cursor_rgba; do
  exports="$exports,_kv_decoder_$f"
done

# shellcheck disable=SC2086
emcc -std=c++20 -O3 -DNDEBUG -fwasm-exceptions -Wall -Wextra -I"$root" -include "$here/libcxx13_compat.h" $sources \
  -o "$out/screen_decoder_module.mjs" \
  -sMODULARIZE=1 -sEXPORT_ES6=1 -sEXPORT_NAME=createDecoderModule \
  -sENVIRONMENT=web,worker -sALLOW_MEMORY_GROWTH=1 -sFILESYSTEM=0 \
  -sEXPORTED_FUNCTIONS="$exports" -sEXPORTED_RUNTIME_METHODS=HEAPU8

echo "built $out/screen_decoder_module.mjs and .wasm"
