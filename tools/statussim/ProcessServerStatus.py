# The gate's script hook for status requests it does not answer itself (an example for the
# demo). The gate calls ServerStatusOnCommand(data) with the request as bytes:
#   6-byte frame head (FF CC, u32 length) | 9-byte packet head | body (command, sub-command, ...)
# This one answers every such request with command 8, sub-command 2 and the rest of the body.
import LogUI
import _IPY_SSLogicProcess as ipy

handle = ipy.new_IPY_SSLogicProcess()


def ServerStatusOnCommand(data):
    body = data[6 + 9:]
    LogUI.Msg('status request %d/%d with %d bytes' % (body[0], body[1], len(body)))
    reply = bytes([8, 2]) + body[2:]
    # Reply head: zero but both server types 13 (the status link).
    head = bytes([0, 0, 0, 0, 0, 0, 0, 13, 13])
    return ipy.IPY_SSLogicProcess_SendPack(handle, head, len(head), reply, len(reply))
