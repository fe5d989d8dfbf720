#!/bin/sh
# A module file exports only names that src/exports.map lists one by one (its
# entry, the readiness guard and the driver's functions), nothing of the
# driver's or the GPIO faces' insides; a pattern in the map would let a new
# internal function out unnoticed. (A module may lack a listed name: the 2.7
# module has no read-backs, and each module only its own entry.)
#
#   module_exports.sh MAP MODULE
set -u
map=${1:?map} module=${2:?module}
listed=$(sed -n '/global:/,/local:/p' "$map" | sed '1d;$d' | tr -d ' \t;' | grep -v '^$' | sort)
case $listed in *'*'*|*'?'*) echo "$map: a pattern among the exported names" >&2; exit 1 ;; esac
exported=$(nm -D --defined-only "$module" | awk '{ print $3 }' | sed 's/@.*//' | sort -u)
extra=$(printf '%s\n' "$exported" | grep -vxF "$listed")
[ -z "$extra" ] && { echo "exports: listed names only"; exit 0; }
echo "exported but not listed:" $extra >&2
exit 1
