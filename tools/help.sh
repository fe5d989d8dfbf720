# Sourced first by the tools written in sh: with -h or --help as the first
# argument, a tool prints its usage (the comment at its top) and exits with
# status 0, doing nothing else.
case ${1:-} in
  -h | --help) sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p;};}' "$0"; exit 0 ;;
esac
