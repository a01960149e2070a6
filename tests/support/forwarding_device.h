// A device that stands in front of another and passes every call on: the base of test devices
// that watch or hold some calls of a real one.
#pragma once

#include "platform/platform.h"

class ForwardingDevice : public platform::SerialDevice {
  public:
    explicit ForwardingDevice(platform::SerialDevice* inner) : inner_(inner) {}

    bool GetState(platform::Dcb& dcb) override { return inner_->GetState(dcb); }
    bool SetState(const platform::Dcb& dcb) override { return inner_->SetState(dcb); }
    bool GetTimeouts(platform::CommTimeouts& t) override { return inner_->GetTimeouts(t); }
    bool SetTimeouts(const platform::CommTimeouts& t) override { return inner_->SetTimeouts(t); }
    bool Setup(uint32_t in, uint32_t out) override { return inner_->Setup(in, out); }
    bool Read(void* buffer, uint32_t count, uint32_t* received) override {
        return inner_->Read(buffer, count, received);
    }
    bool Write(const void* data, uint32_t count, uint32_t* written) override {
        return inner_->Write(data, count, written);
    }
    bool ClearError(uint32_t* inQueue) override { return inner_->ClearError(inQueue); }
    bool GetModemStatus(uint32_t* status) override { return inner_->GetModemStatus(status); }
    bool Escape(int function) override { return inner_->Escape(function); }
    bool Close() override { return inner_->Close(); }
    void Interrupt() override { inner_->Interrupt(); }
    void BeginCut() override { inner_->BeginCut(); }
    void EndCut() override { inner_->EndCut(); }
    bool Gone() override { return inner_->Gone(); }

  protected:
    ~ForwardingDevice() = default;
    platform::SerialDevice* inner() const { return inner_; }

  private:
    platform::SerialDevice* inner_;
};
