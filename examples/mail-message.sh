#!/bin/sh
# mail-message.sh: a new-message command for KESTO that mails each new
# message as a WAV file.
#
# In KESTO.INI, section [KESTO] (the address is this script's own argument;
# KESTO adds the message file and the caller after it):
#   NewMessageCommand=/usr/share/kesto/examples/mail-message.sh me@example.org
#
# KESTO runs it in its working directory, without a shell, as
#   mail-message.sh ADDRESS M12.ZVD CALLER
# where CALLER is empty while the caller is not known. It converts the
# message with kestovoice and sends it with sendmail (from any mail transfer
# agent: exim4, postfix, msmtp-mta ...). A non-zero exit shows up in
# kesto.log as message KST0028; the calls go on being answered either way.
set -eu

if [ $# -lt 2 ]; then
    echo "usage: $0 ADDRESS MESSAGE.ZVD [CALLER]" >&2
    exit 2
fi
address=$1
message=$2
caller=${3:-}

sendmail=$(command -v sendmail || true)
[ -n "$sendmail" ] || for p in /usr/sbin/sendmail /usr/lib/sendmail; do
    [ -x "$p" ] && sendmail=$p && break
done
if [ -z "$sendmail" ]; then
    echo "$0: no sendmail here; install a mail transfer agent" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wav="$work/${message%.*}.wav"
kestovoice towav "$message" "$wav"

boundary="kesto-$(date +%s)-$$"
subject="New message ${message}${caller:+ from $caller}"
{
    printf 'To: %s\n' "$address"
    printf 'Subject: %s\n' "$subject"
    printf 'MIME-Version: 1.0\n'
    printf 'Content-Type: multipart/mixed; boundary="%s"\n\n' "$boundary"
    printf -- '--%s\nContent-Type: text/plain; charset=utf-8\n\n' "$boundary"
    printf 'KESTO recorded %s at %s.\n\n' "$message" "$(date -r "$message" '+%Y-%m-%d %H:%M')"
    printf -- '--%s\n' "$boundary"
    printf 'Content-Type: audio/wav; name="%s"\n' "$(basename "$wav")"
    printf 'Content-Disposition: attachment; filename="%s"\n' "$(basename "$wav")"
    printf 'Content-Transfer-Encoding: base64\n\n'
    base64 "$wav"
    printf -- '--%s--\n' "$boundary"
} | "$sendmail" -oi -t
