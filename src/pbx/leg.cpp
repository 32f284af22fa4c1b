#include "pbx/leg.h"

namespace orbalt::pbx {

std::string Leg::remoteTag() const {
  std::lock_guard g(mu_);
  return id_.remoteTag;
}

void Leg::setRemoteTag(std::string tag) {
  std::lock_guard g(mu_);
  id_.remoteTag = std::move(tag);
}

std::shared_ptr<legOwner> Leg::owner() const {
  std::lock_guard g(mu_);
  return owner_.lock();
}

void Leg::setOwner(std::weak_ptr<legOwner> owner) {
  std::lock_guard g(mu_);
  owner_ = std::move(owner);
}

bool Leg::markEnded() {
  std::lock_guard g(mu_);
  return std::exchange(ended_, true);
}

bool Leg::isEnded() const {
  std::lock_guard g(mu_);
  return ended_;
}

bool Leg::matchesRequest(const sip::Msg& req) const {
  if (req.CallID() != id_.callID) return false;
  const std::string from = req.FromTag(), to = req.ToTag();
  std::lock_guard g(mu_);
  return to == id_.localTag && from == id_.remoteTag;
}

bool Leg::matchesCancel(const sip::Msg& cancel) const {
  if (!id_.uas || cancel.CallID() != id_.callID) return false;
  const std::string from = cancel.FromTag();
  const auto cseq = cancel.CSeq().first;
  std::lock_guard g(mu_);
  return from == id_.remoteTag && cseq == id_.inviteCSeq;
}

bool Leg::matchesResponse(const sip::Msg& resp) const {
  if (id_.uas || resp.CallID() != id_.callID) return false;
  const std::string from = resp.FromTag(), to = resp.ToTag();
  std::lock_guard g(mu_);
  return from == id_.localTag && !id_.remoteTag.empty() && to == id_.remoteTag;
}

}  // namespace orbalt::pbx
