#include "platform/idcontrol.h"

IDCONTROL::IDCONTROL(int32_t keepLimit, int withMutex)
    : m_mutex(withMutex), m_keepLimit(keepLimit) {}

IDCONTROL::~IDCONTROL() {
  m_groups.Clear(1);
  m_mutex.Close();
}

uint32_t IDCONTROL::AllocateId(IDVALUE& value) {
  uint32_t id = 0;
  IDCTLGROUP* emptied = nullptr;
  {
    MSEMLOCK lock(m_mutex);
    if (IDCTLGROUP* group = m_groups.LastObject()) {
      if (group->count > 0) id = group->ids[--group->count];
      --m_kept;
      if (group->count == 0) emptied = m_groups.RemoveLast();
    } else if (m_nextId != 0 && (m_highestId == 0 || m_highestId >= m_nextId)) {
      // A next id of 0 means the 32-bit range is used up: 0 is never an id.
      id = m_nextId++;
    }
    value.id = id;
  }
  if (emptied) emptied->Release();
  return id;
}

void IDCONTROL::FreeId(IDVALUE& value) {
  uint32_t id = value.id;
  value.id = 0;
  if (id == 0) return;
  MSEMLOCK lock(m_mutex);
  // An id at or above the next id was never handed out: keeping it would hand it
  // out twice, once from the kept ids and once as a new id.
  if (m_nextId != 0 && id >= m_nextId) return;
  if (m_nextId == id + 1) {
    --m_nextId;
    return;
  }
  if (m_keepLimit < 0 || (m_keepLimit > 0 && m_keepLimit <= m_kept)) return;  // dropped
  IDCTLGROUP* group = m_groups.LastObject();
  if (!group || group->count >= IDCTLGROUP::kIds) {
    group = new IDCTLGROUP;
    group->AddRef();
    if (m_groups.Append(group) == EndNode()) {
      group->Release();
      return;
    }
  }
  group->ids[group->count++] = id;
  ++m_kept;
}

void IDCONTROL::ReserveId(const IDVALUE& value) {
  MSEMLOCK lock(m_mutex);
  if (value.id >= m_nextId) m_nextId = value.id + 1;
}

int IDCONTROL::WriteBody(STREAMBUF* buffer) {
  MSEMLOCK lock(m_mutex);
  STREAMHEADER header;  // flags 0, id 0, expected 1024: always the 6-byte form
  buffer->BeginWrite(header);
  buffer->WriteWord(m_nextId);
  buffer->WriteWord(uint32_t(m_keepLimit));
  buffer->WriteWord(uint32_t(m_kept));
  buffer->EndWrite();
  return 1;
}

int IDCONTROL::ReadBody(STREAMBUF* buffer) {
  MSEMLOCK lock(m_mutex);
  STREAMHEADER header;
  buffer->BeginRead(&header);
  uint32_t words[3] = {0, 0, 0};
  for (uint32_t& w : words)
    if (!buffer->ReadWord(&w)) w = 0;
  buffer->EndRead();
  // Ids kept in an earlier run are not handed out again.
  m_groups.Clear(1);
  // A body without its next id restarts at 1, so that 0 is never handed out.
  m_nextId = words[0] ? words[0] : 1;
  m_keepLimit = int32_t(words[1]);
  m_kept = int32_t(words[2]);
  return 1;
}
