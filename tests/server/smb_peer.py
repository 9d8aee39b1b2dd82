#!/usr/bin/python3
"""A Windows terminal on an SMB share, for the share tests: an SMB2 client (python3-impacket) that
reads commands on standard input and answers each with one line on standard output.

  open NAME            opens the file for reading and writing, sharing both  -> OK | ERROR <why>
  lock OFFSET LENGTH   exclusive byte-range lock, failing at once if refused -> OK | REFUSED <status>
  unlock OFFSET LENGTH                                                       -> OK | REFUSED <status>
  close                                                                      -> OK
Arguments: port share. Exit status 3 when impacket is missing, 2 when the login fails."""
import sys

try:
    from impacket import nt_errors
    from impacket import smb3structs as s3
    from impacket.smbconnection import SMBConnection
except ImportError:
    sys.exit(3)

port, share = int(sys.argv[1]), sys.argv[2]
try:
    conn = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=port,
                         preferredDialect=s3.SMB2_DIALECT_21)
    conn.login("", "")
    tid = conn.connectTree(share)
except Exception as e:
    print("ERROR", e, flush=True)
    sys.exit(2)
smb = conn.getSMBServer()
fid = None


def lock(offset, length, flags):
    # SMB3.lock joins its lock elements as text, which Python 3 cannot send: the request is built
    # here with the elements as bytes.
    element = s3.SMB2_LOCK_ELEMENT()
    element["Offset"] = offset
    element["Length"] = length
    element["Flags"] = flags
    request = s3.SMB2Lock()
    request["FileID"] = fid
    request["LockCount"] = 1
    request["LockSequence"] = 0
    request["Locks"] = b"".join(x.getData() for x in [element])
    packet = smb.SMB_PACKET()
    packet["Command"] = s3.SMB2_LOCK
    packet["TreeID"] = tid
    packet["Data"] = request
    answer = smb.recvSMB(smb.sendSMB(packet))
    status = answer["Status"]
    if status == 0:
        return "OK"
    return "REFUSED " + nt_errors.ERROR_MESSAGES.get(status, (hex(status),))[0]


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    try:
        if words[0] == "open":
            fid = conn.openFile(tid, words[1],
                                desiredAccess=s3.FILE_READ_DATA | s3.FILE_WRITE_DATA,
                                shareMode=s3.FILE_SHARE_READ | s3.FILE_SHARE_WRITE)
            print("OK", flush=True)
        elif words[0] == "lock":
            print(lock(int(words[1]), int(words[2]),
                       s3.SMB2_LOCKFLAG_EXCLUSIVE_LOCK | s3.SMB2_LOCKFLAG_FAIL_IMMEDIATELY),
                  flush=True)
        elif words[0] == "unlock":
            print(lock(int(words[1]), int(words[2]), s3.SMB2_LOCKFLAG_UNLOCK), flush=True)
        elif words[0] == "close":
            conn.closeFile(tid, fid)
            fid = None
            print("OK", flush=True)
        else:
            print("ERROR unknown command", flush=True)
    except Exception as e:
        print("ERROR", str(e).replace("\n", " "), flush=True)
