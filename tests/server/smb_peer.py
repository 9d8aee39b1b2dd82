#!/usr/bin/python3
"""A Windows terminal on an SMB share, for the share tests: an SMB2 client (python3-impacket) that
reads commands on standard input and answers each with one line on standard output. Files are
named by their name on the share; each may be open once.

  open NAME [MODE]     opens the file for reading and writing; MODE is the share mode it grants
                       others: share (the default: read and write), deny-write or deny-all
                                                          -> OK | ERROR <status>
  close NAME                                              -> OK
  lock NAME OFFSET LENGTH    exclusive byte-range lock, failing at once if refused
                                                          -> OK | REFUSED <status>
  unlock NAME OFFSET LENGTH                               -> OK | REFUSED <status>
  read NAME OFFSET LENGTH                                 -> OK <bytes in hex>
  append NAME TEXT     appends a record the way a Clipper program does: the table's header lock
                       (1,000,000,000; asked again every millisecond for up to 10 s), the record
                       (TEXT after the deletion flag, padded to the record's length) and the end
                       mark after it, then the new count; the lock goes    -> OK <record number>
Arguments: port share. Exit status 3 when impacket is missing, 2 when the login fails."""
import sys
import time

try:
    from impacket import nt_errors
    from impacket import smb3structs as s3
    from impacket.smbconnection import SMBConnection, SessionError
except ImportError:
    sys.exit(3)

HEADER_LOCK = 1000000000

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
files = {}  # name -> file id

MODES = {"share": s3.FILE_SHARE_READ | s3.FILE_SHARE_WRITE,
         "deny-write": s3.FILE_SHARE_READ,
         "deny-all": 0}


def status_name(status):
    return nt_errors.ERROR_MESSAGES.get(status, (hex(status),))[0]


def lock(fid, offset, length, flags):
    """An SMB2 LOCK request of one element, built here: impacket's own lock call joins its lock
    elements as text, which Python 3 cannot send. The status of the answer."""
    element = s3.SMB2_LOCK_ELEMENT()
    element["Offset"] = offset
    element["Length"] = length
    element["Flags"] = flags
    request = s3.SMB2Lock()
    request["FileID"] = fid
    request["LockCount"] = 1
    request["LockSequence"] = 0
    request["Locks"] = element.getData()
    packet = smb.SMB_PACKET()
    packet["Command"] = s3.SMB2_LOCK
    packet["TreeID"] = tid
    packet["Data"] = request
    return smb.recvSMB(smb.sendSMB(packet))["Status"]


def try_lock(fid, offset, length):
    return lock(fid, offset, length,
                s3.SMB2_LOCKFLAG_EXCLUSIVE_LOCK | s3.SMB2_LOCKFLAG_FAIL_IMMEDIATELY)


def unlock(fid, offset, length):
    return lock(fid, offset, length, s3.SMB2_LOCKFLAG_UNLOCK)


def answer(status):
    return "OK" if status == 0 else "REFUSED " + status_name(status)


def append(fid, text):
    deadline = time.monotonic() + 10
    while try_lock(fid, HEADER_LOCK, 1) != 0:
        if time.monotonic() > deadline:
            return "REFUSED header lock"
        time.sleep(0.001)
    try:
        head = conn.readFile(tid, fid, 0, 12)
        count = int.from_bytes(head[4:8], "little")
        header = int.from_bytes(head[8:10], "little")
        length = int.from_bytes(head[10:12], "little")
        record = (b" " + text.encode("cp850")).ljust(length, b" ")[:length] + b"\x1a"
        conn.writeFile(tid, fid, record, header + count * length)
        conn.writeFile(tid, fid, (count + 1).to_bytes(4, "little"), 4)
    finally:
        unlock(fid, HEADER_LOCK, 1)
    return "OK %d" % (count + 1)


for line in sys.stdin:
    words = line.rstrip("\n").split(" ")
    if not words or not words[0]:
        continue
    try:
        command, name = words[0], words[1]
        if command == "open":
            mode = MODES[words[2] if len(words) > 2 else "share"]
            files[name] = conn.openFile(tid, name,
                                        desiredAccess=s3.FILE_READ_DATA | s3.FILE_WRITE_DATA,
                                        shareMode=mode)
            print("OK", flush=True)
        elif command == "close":
            conn.closeFile(tid, files.pop(name))
            print("OK", flush=True)
        elif command == "lock":
            print(answer(try_lock(files[name], int(words[2]), int(words[3]))), flush=True)
        elif command == "unlock":
            print(answer(unlock(files[name], int(words[2]), int(words[3]))), flush=True)
        elif command == "read":
            data = conn.readFile(tid, files[name], int(words[2]), int(words[3]))
            print("OK", data.hex(), flush=True)
        elif command == "append":
            print(append(files[name], " ".join(words[2:])), flush=True)
        else:
            print("ERROR unknown command", flush=True)
    except SessionError as e:
        print("ERROR", status_name(e.getErrorCode()), flush=True)
    except Exception as e:
        print("ERROR", str(e).replace("\n", " "), flush=True)
