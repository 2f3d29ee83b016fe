-- Wireshark / tshark dissector for the wiredial MAC service protocol.
--
-- Frames carry the type bytes AB 10 after the two MAC addresses, which the
-- Ethernet dissector reads as the EtherType 0xAB10 (the protocol itself
-- writes the value 0x10AB low byte first). After the Ethernet header come 34
-- bytes of service header, all integers little-endian:
--
--   service index (2), key (16), kind (1: request, 2: answer), no_reply (1),
--   slot (2), command (4), sequence (4), result (4, signed), payload.
--
-- What the dissector adds to the plain fields:
--   * the meaning of an answer's result code;
--   * the 8-byte chunk header {offset, length} of downloads and uploads: a
--     request is taken for a chunk request when its sizes fit one exactly
--     (download: 12 payload bytes, length 1024, zero fill; upload: 8 + length
--     payload bytes, length 1..1024), an answer when it answers such a
--     request (same requester, slot, service, command and sequence);
--   * expert-info errors for frames cut short, payloads outside 12..1152
--     bytes and chunk answers whose length field disagrees with their size;
--   * links between a request and its answers with the round-trip time.
--
-- Install: copy this file to ~/.local/lib/wireshark/plugins/ (Wireshark and
-- tshark load it at start), or load it for one run with
--   tshark -X lua_script:wiredial.lua -r session.pcap

local p = Proto("wiredial", "wiredial MAC service")

local HEADER = 34           -- service header after the Ethernet header
local MIN_PAYLOAD = 12
local MAX_PAYLOAD = 1152
local CHUNK_HEADER = 8
local CHUNK_SIZE = 1024
local SLOT_NONE = 0xFFFF

local kinds = { [1] = "Request", [2] = "Answer" }

-- Result codes: the engine's own request states first, then the framework's
-- common codes that a service may hand back.
local results = {
  [0] = "success",
  [-101] = "no such service (index 4 or higher)",
  [-102] = "wrong service key",
  [-103] = "no function for this service",
  [-104] = "command not supported by the service",
  [-1] = "pending",
  [-3] = "timed out",
  [-5] = "object being destroyed",
  [-6] = "closed",
  [-7] = "device shut down",
  [-10] = "cancelled",
  [-11] = "busy",
  [-12] = "deadlock",
  [-14] = "abandoned",
  [-16] = "interrupted",
  [-17] = "is a directory",
  [-18] = "already exists",
  [-19] = "out of memory",
  [-20] = "buffer too small",
  [-22] = "full",
  [-23] = "system call failed",
  [-24] = "storage I/O error",
  [-25] = "out of range",
  [-26] = "not the owner",
  [-27] = "not found",
  [-29] = "worker shut down",
  [-30] = "no such service on the server",
  [-33] = "directory not empty",
  [-35] = "not modified",
  [-37] = "unavailable",
  [-38] = "no connection",
  [-39] = "access denied",
  [-40] = "not supported",
  [-41] = "not open",
  [-43] = "no handler",
  [-46] = "bad name",
  [-47] = "name too long",
  [-49] = "bad state",
  [-52] = "not allowed",
  [-53] = "nothing mounted",
  [-54] = "bad address",
  [-56] = "bad operation",
  [-57] = "invalid argument",
  [-98] = "unspecified failure",
  [-99] = "protocol error",
}

local f = {
  service = ProtoField.uint16("wiredial.service", "Service index", base.DEC),
  key = ProtoField.bytes("wiredial.key", "Key"),
  kind = ProtoField.uint8("wiredial.kind", "Kind", base.DEC, kinds),
  no_reply = ProtoField.uint8("wiredial.no_reply", "No reply", base.DEC),
  slot = ProtoField.uint16("wiredial.slot", "Slot", base.DEC, { [SLOT_NONE] = "no answer awaited" }),
  command = ProtoField.uint32("wiredial.command", "Command", base.DEC_HEX),
  sequence = ProtoField.uint32("wiredial.sequence", "Sequence", base.DEC),
  result = ProtoField.int32("wiredial.result", "Result", base.DEC, results),
  payload = ProtoField.bytes("wiredial.payload", "Payload"),
  payload_length = ProtoField.uint32("wiredial.payload_length", "Payload length", base.DEC),
  chunk = ProtoField.string("wiredial.chunk", "Chunk"),
  chunk_offset = ProtoField.uint32("wiredial.chunk.offset", "Chunk offset", base.DEC),
  chunk_length = ProtoField.uint32("wiredial.chunk.length", "Chunk length", base.DEC),
  chunk_data = ProtoField.bytes("wiredial.chunk.data", "Chunk data"),
  request_in = ProtoField.framenum("wiredial.request_in", "Request in", base.NONE, frametype.REQUEST),
  response_in = ProtoField.framenum("wiredial.response_in", "Answer in", base.NONE, frametype.RESPONSE),
  time = ProtoField.relative_time("wiredial.time", "Time since request"),
}
p.fields = f

local e = {
  short = ProtoExpert.new("wiredial.short", "Frame shorter than the service header",
                          expert.group.MALFORMED, expert.severity.ERROR),
  length = ProtoExpert.new("wiredial.length_mismatch", "Payload length out of range",
                           expert.group.MALFORMED, expert.severity.ERROR),
  chunk = ProtoExpert.new("wiredial.chunk.mismatch", "Chunk length does not match the payload",
                          expert.group.MALFORMED, expert.severity.ERROR),
  kind = ProtoExpert.new("wiredial.kind.unknown", "Unknown kind", expert.group.PROTOCOL, expert.severity.WARN),
  unanswered = ProtoExpert.new("wiredial.no_request", "No request for this answer in the capture",
                               expert.group.SEQUENCE, expert.severity.NOTE),
}
p.experts = { e.short, e.length, e.chunk, e.kind, e.unanswered }

-- Header fields in wire order: field, offset, size, little-endian.
local layout = {
  { f.service, 0, 2, true },
  { f.key, 2, 16, false },
  { f.kind, 18, 1, false },
  { f.no_reply, 19, 1, false },
  { f.slot, 20, 2, true },
  { f.command, 22, 4, true },
  { f.sequence, 26, 4, true },
  { f.result, 30, 4, true },
}

local frame_time = Field.new("frame.time")

-- Matching state, rebuilt on every new capture file. Filled on the first
-- pass over the frames only, so that later passes (and clicks in the GUI)
-- show the same links.
local pending = {}    -- call key -> { frame, time, chunk } of the latest request
local request_of = {} -- answer frame -> that request record
local answers_of = {} -- request frame -> list of answer frames

function p.init()
  pending, request_of, answers_of = {}, {}, {}
end

local function now(pinfo)
  local t = frame_time()
  if t then return t.value end
  local secs = math.floor(pinfo.abs_ts)
  return NSTime.new(secs, math.floor((pinfo.abs_ts - secs) * 1e9 + 0.5))
end

-- The requester's MAC with slot, service, command and sequence: what an
-- answer repeats of its request.
local function call_key(requester, h)
  return string.format("%s/%d/%d/%d/%d", tostring(requester), h.slot, h.service, h.command, h.sequence)
end

-- Which chunk request, if any, a request payload is: "download" or "upload".
local function chunk_request_kind(pl)
  local n = pl:len()
  if n < MIN_PAYLOAD then return nil end
  local len = pl(4, 4):le_uint()
  if n == MIN_PAYLOAD and len == CHUNK_SIZE and pl(8, 4):le_uint() == 0 then return "download" end
  if len >= 1 and len <= CHUNK_SIZE and n == math.max(CHUNK_HEADER + len, MIN_PAYLOAD) then return "upload" end
  return nil
end

-- Adds the chunk header (and data) of pl under tree; kind says which of the
-- four chunk forms it is. Marks a length field that the size contradicts.
local function add_chunk(tree, pl, kind, is_answer)
  local n = pl:len()
  local len = pl(4, 4):le_uint()
  local label = (kind == "download" and "Download" or "Upload") .. (is_answer and " chunk answer" or " chunk request")
  local sub = tree:add(f.chunk, pl(0, CHUNK_HEADER), label)
  sub:add_le(f.chunk_offset, pl(0, 4))
  local len_item = sub:add_le(f.chunk_length, pl(4, 4))
  local data = 0
  if kind == "upload" and not is_answer then
    data = len
  elseif kind == "download" and is_answer then
    if len > CHUNK_SIZE or n ~= math.max(len + CHUNK_HEADER, 16) then
      len_item:add_proto_expert_info(e.chunk, string.format(
        "Chunk length %d needs a payload of %d bytes, the frame has %d", len,
        math.max(len + CHUNK_HEADER, 16), n))
    end
    data = math.min(len, n - CHUNK_HEADER)
  elseif kind == "upload" and is_answer and n ~= 16 then
    len_item:add_proto_expert_info(e.chunk, string.format(
      "An upload chunk answer has 16 payload bytes, this one %d", n))
  end
  if data > 0 then sub:add(f.chunk_data, pl(CHUNK_HEADER, data)) end
  return label
end

-- Records (first pass) and shows the link between requests and answers.
local function link(pinfo, tree, h)
  local num = pinfo.number
  if h.kind == 1 and h.slot ~= SLOT_NONE and h.no_reply == 0 then
    if not pinfo.visited then
      pending[call_key(pinfo.dl_src, h)] = { frame = num, time = now(pinfo), chunk = h.chunk }
      answers_of[num] = {}
    end
    for _, a in ipairs(answers_of[num] or {}) do
      tree:add(f.response_in, a):set_generated()
    end
  elseif h.kind == 2 then
    if not pinfo.visited then
      local req = pending[call_key(pinfo.dl_dst, h)]
      if req then
        request_of[num] = req
        table.insert(answers_of[req.frame], num)
      end
    end
    local req = request_of[num]
    if req then
      tree:add(f.request_in, req.frame):set_generated()
      tree:add(f.time, now(pinfo) - req.time):set_generated()
    else
      tree:add_proto_expert_info(e.unanswered)
    end
    return req
  end
  return nil
end

function p.dissector(tvb, pinfo, root)
  local size = tvb:len()
  pinfo.cols.protocol = "WIREDIAL"
  local tree = root:add(p, tvb())

  for _, fld in ipairs(layout) do
    local field, off, len, le = fld[1], fld[2], fld[3], fld[4]
    if off + len <= size then
      if le then tree:add_le(field, tvb(off, len)) else tree:add(field, tvb(off, len)) end
    end
  end
  if size < HEADER then
    tree:add_proto_expert_info(e.short, string.format(
      "Truncated: %d of the %d service header bytes", size, HEADER))
    pinfo.cols.info = string.format("Truncated frame (%d of %d header bytes)", size, HEADER)
    return size
  end

  local h = {
    service = tvb(0, 2):le_uint(),
    kind = tvb(18, 1):uint(),
    no_reply = tvb(19, 1):uint(),
    slot = tvb(20, 2):le_uint(),
    command = tvb(22, 4):le_uint(),
    sequence = tvb(26, 4):le_uint(),
    result = tvb(30, 4):le_int(),
  }
  local n = size - HEADER
  local pl = n > 0 and tvb(HEADER, n) or nil
  tree:add(f.payload_length, n):set_generated()
  if pl then tree:add(f.payload, pl) end
  if n < MIN_PAYLOAD or n > MAX_PAYLOAD then
    tree:add_proto_expert_info(e.length, string.format(
      "Payload of %d bytes; a frame carries %d to %d", n, MIN_PAYLOAD, MAX_PAYLOAD))
  end

  local info
  if h.kind == 1 then
    h.chunk = pl and chunk_request_kind(pl)
    info = string.format("Request svc %d cmd %d seq %d slot %d", h.service, h.command, h.sequence, h.slot)
    if h.no_reply ~= 0 then info = info .. " no reply" end
  elseif h.kind == 2 then
    info = string.format("Answer svc %d cmd %d seq %d slot %d result %d (%s)", h.service, h.command,
                         h.sequence, h.slot, h.result, results[h.result] or "unknown code")
  else
    tree:add_proto_expert_info(e.kind, string.format("Kind %d is neither request (1) nor answer (2)", h.kind))
    info = string.format("Unknown kind %d svc %d cmd %d seq %d", h.kind, h.service, h.command, h.sequence)
  end

  local req = link(pinfo, tree, h)
  local chunk_kind, is_answer = h.chunk, false
  if h.kind == 2 then
    chunk_kind, is_answer = req and req.chunk, true
    if h.result ~= 0 or n < CHUNK_HEADER then chunk_kind = nil end
  end
  if chunk_kind and pl then info = info .. ", " .. add_chunk(tree, pl, chunk_kind, is_answer) end
  if n < MIN_PAYLOAD or n > MAX_PAYLOAD then info = info .. " [payload length " .. n .. "]" end
  pinfo.cols.info = info
  return size
end

DissectorTable.get("ethertype"):add(0xAB10, p)
