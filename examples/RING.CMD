/* RING.CMD: KESTO's call script, a plain answering machine.
 *
 * KESTO runs this script when the modem has answered a call. It plays the
 * greeting and a beep, then records the caller's message into the next file
 * (M<n>.ZVD on a ZyXEL modem, M<n>.WAV on a V.253 modem) until the caller is quiet, the line is silent, the exchange's busy
 * or dial tone says the caller hung up, the caller presses a key, or the
 * longest message length is reached. A caller who presses * (during the
 * greeting, the beep or the recording) and then the PIN hears the messages
 * one by one: # goes on to the next message, 7 deletes the one just heard.
 * What happens is shown in KESTO's window.
 *
 * Put this file, the greeting and the beep into KESTO's working directory.
 * Return codes: 0 wait for the next call, 1 restart the modem, 2 end KESTO.
 */

/* ---------------------------------------------------------- settings */
greeting   = 'GREETING.ZVD' /* played when the call is answered          */
beep       = 'BEEP.ZVD'     /* played before recording and between messages */
method     = 4              /* compression method (AT+VSM): 4-bit ADPCM;  */
                            /* a V.253 modem takes its best 8-bit format  */
bytesPerS  = 4800           /* voice data per second of that method       */
maxWaits   = 2              /* longest message: this many 120-s code waits */
minSeconds = 1              /* shorter messages are deleted               */
pin        = '1234'         /* the owner's PIN, entered after *           */
/* ---------------------------------------------------------------------- */

call KSSetStateText 'Call: greeting'
caller = KSGetCallerID()    /* '' when the modem reported no number */
if caller \== '' then call Event 'Call from' caller 'answered at' time()
else call Event 'Call answered at' time()
key = KSPlayFile(greeting)
if key == 'b' | key == 'd' then do   /* the caller hung up at once */
  call Event 'Caller hung up during the greeting'
  exit 0
end
if key \== '*' then key = KSPlayFile(beep)
if key == '*' then signal Owner

name = KSOpenRecFile()
call KSSetStateText 'Call: recording' name
call KSStartRec method
waits = 0
why = ''
do while why = ''
  code = KSWaitDLECode()
  select
    when code == '>' then do
      waits = waits + 1
      if waits >= maxWaits then why = 'maximum length'
    end
    when code == 'q' then why = 'caller quiet'
    when code == 's' then why = 'silence'
    when code == 'b' then why = 'busy tone'
    when code == 'd' then why = 'dial tone'
    when code == '*' then why = '*'
    when pos(code, '0123456789#ABCD') > 0 then why = 'key' code
    otherwise nop   /* a ring, a fax or data tone: go on recording */
  end
end
call KSEndRec
call KSCloseRecFile

header = 16
if translate(right(name, 4)) == '.WAV' then do   /* a V.253 recording */
  header = 44
  bytesPerS = 8000
end
seconds = (stream(name, 'c', 'query size') - header) / bytesPerS
if why == '*' | seconds < minSeconds then do
  call Remove name
  if why == '*' then signal Owner
  call Event 'No message (' || why || ')'
  exit 0
end
call Event 'Message' name':' format(seconds,, 0) 's, ended by' why
exit 0

/* The caller pressed *: the PIN, then the messages one by one. */
Owner:
call KSSetStateText 'Call: PIN'
call KSStartListenDLECode
entered = ''
do while length(entered) < length(pin)
  code = KSWaitDLECode()
  if code == '>' | pos(code, '0123456789') = 0 then leave
  entered = entered || code
end
call KSEndListenDLECode
if entered \== pin then do
  call Event 'Wrong PIN'
  exit 0
end

call KSSetStateText 'Call: playing messages'
'ls -1v M*.ZVD M[0-9]*.WAV > MSGLIST.TMP 2>/dev/null'
count = 0
do while lines('MSGLIST.TMP') > 0
  count = count + 1
  msg.count = linein('MSGLIST.TMP')
end
call stream 'MSGLIST.TMP', 'c', 'close'
call Remove 'MSGLIST.TMP'
heard = 0
deleted = 0
do i = 1 to count
  call Event 'Playing' msg.i '(' || i 'of' count || ')'
  key = KSPlayFile(msg.i)
  if key == ' ' then key = KSPlayFile(beep)
  if key == ' ' then do   /* played to the end: wait for the caller's choice */
    call KSStartListenDLECode
    key = KSWaitDLECode()
    call KSEndListenDLECode
  end
  heard = heard + 1
  if key == '7' then do
    call Remove msg.i
    deleted = deleted + 1
  end
  else if key \== '#' then leave   /* no choice (or another key): done */
end
call KSPlayFile beep
call Event 'Messages heard:' heard', deleted:' deleted
exit 0

/* Shows what happened in the window's Last event line (and in the debug
 * output when KESTO runs with -d). */
Event: procedure
  parse arg text
  call KSSetLastEventText text
  call KSDPrint text
  return

/* Deletes a file of the working directory (names made by this script),
 * and the caller ID that KESTO keeps beside a message (M<n>.CID). */
Remove: procedure
  parse arg file
  cid = file
  if lastpos('.', file) > 0 then cid = left(file, lastpos('.', file) - 1)
  'rm -f -- "' || file || '" "' || cid || '.CID"'
  return
