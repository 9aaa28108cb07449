// File hashing: MD5, SHA-1 and SHA-2 through OpenSSL's EVP interface; MD2 and MD4 through
// nettle (Debian's OpenSSL has MD4 only in its legacy provider, which the service does not
// load, and MD2 not at all).
#include "transfer/FileHash.h"

#include <nettle/md2.h>
#include <nettle/md4.h>
#include <openssl/evp.h>
#include <cwctype>
#include <vector>
#include "platform/Format.h"

static const char THIS_MODULE[] = "FileHash";

class CFileHash::Digest
{
public:
    virtual ~Digest() = default;
    virtual bool Update(const void* data, size_t bytes) = 0;
    virtual bool Final(std::vector<BYTE>& value) = 0;
};

namespace
{

class EvpDigest : public CFileHash::Digest
{
public:
    explicit EvpDigest(const EVP_MD* md) : m_context(EVP_MD_CTX_new())
    {
        m_ok = m_context && EVP_DigestInit_ex(m_context, md, nullptr) == 1;
    }
    ~EvpDigest() override { EVP_MD_CTX_free(m_context); }
    bool Ok() const { return m_ok; }
    bool Update(const void* data, size_t bytes) override { return EVP_DigestUpdate(m_context, data, bytes) == 1; }
    bool Final(std::vector<BYTE>& value) override
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(m_context, digest, &length) != 1)
            return false;
        value.assign(digest, digest + length);
        return true;
    }

private:
    EVP_MD_CTX* m_context;
    bool m_ok = false;
};

class Md2Digest : public CFileHash::Digest
{
public:
    Md2Digest() { md2_init(&m_context); }
    bool Update(const void* data, size_t bytes) override
    {
        md2_update(&m_context, bytes, static_cast<const uint8_t*>(data));
        return true;
    }
    bool Final(std::vector<BYTE>& value) override
    {
        value.resize(MD2_DIGEST_SIZE);
        md2_digest(&m_context, MD2_DIGEST_SIZE, value.data());
        return true;
    }

private:
    md2_ctx m_context;
};

class Md4Digest : public CFileHash::Digest
{
public:
    Md4Digest() { md4_init(&m_context); }
    bool Update(const void* data, size_t bytes) override
    {
        md4_update(&m_context, bytes, static_cast<const uint8_t*>(data));
        return true;
    }
    bool Final(std::vector<BYTE>& value) override
    {
        value.resize(MD4_DIGEST_SIZE);
        md4_digest(&m_context, MD4_DIGEST_SIZE, value.data());
        return true;
    }

private:
    md4_ctx m_context;
};

// The value of a finished hash, kept until Stop.
class FinishedDigest : public CFileHash::Digest
{
public:
    explicit FinishedDigest(std::vector<BYTE> value) : m_value(std::move(value)) {}
    bool Update(const void*, size_t) override { return false; }
    bool Final(std::vector<BYTE>& value) override
    {
        value = m_value;
        return true;
    }

private:
    std::vector<BYTE> m_value;
};

std::wstring Upper(const std::wstring& text)
{
    std::wstring upper = text;
    for (wchar_t& c : upper)
        c = static_cast<wchar_t>(std::towupper(c));
    return upper;
}

}  // namespace

CFileHash::CFileHash() = default;

CFileHash::~CFileHash()
{
    Stop().Ignored();
}

bool CFileHash::IsHashing() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_digest != nullptr;
}

CStatus CFileHash::Start(const std::wstring& algorithm)
{
    const std::wstring name = Upper(algorithm);
    // One client serves transfers in turn: a hash left from an earlier one must not run on.
    if (name.empty())
        return Stop();
    std::unique_ptr<Digest> digest;
    const EVP_MD* md = nullptr;
    if (name == L"MD2")
        digest = std::make_unique<Md2Digest>();
    else if (name == L"MD4")
        digest = std::make_unique<Md4Digest>();
    else if (name == L"MD5")
        md = EVP_md5();
    else if (name == L"SHA" || name == L"SHA1")
        md = EVP_sha1();
    else if (name == L"SHA256")
        md = EVP_sha256();
    else if (name == L"SHA384")
        md = EVP_sha384();
    else if (name == L"SHA512")
        md = EVP_sha512();
    else
        return MESSAGE_ERROR(EVT_HASH_ALGORITHM_UNKNOWN, algorithm);
    if (md)
    {
        auto evp = std::make_unique<EvpDigest>(md);
        if (!evp->Ok())
            return OS_ERROR_OBJ(ERROR_NOT_SUPPORTED, algorithm.c_str());
        digest = std::move(evp);
    }
    // A hash still running from an earlier start is ended first.
    CStatus status = Stop();
    if (!status.IsOK())
        return status;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_digest = std::move(digest);
        m_queue.clear();
        m_busy = false;
        m_exit = false;
        m_threadEnded = false;
        m_failure.Reset();
    }
    if (!m_thread.Start([this] { ThreadBody(); }))
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_digest.reset();
        return OS_ERROR(ERROR_NOT_ENOUGH_MEMORY);
    }
    return CStatus();
}

CStatus CFileHash::Enqueue(CPollEvent* freeEvent, const void* data, DWORD bytes)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_digest || m_threadEnded || m_exit)
        return CStatus();
    if (!freeEvent || !freeEvent->IsValid())
        return OS_ERROR(ERROR_INVALID_HANDLE);
    freeEvent->Reset();
    m_queue.push_back(Entry{data, bytes, freeEvent});
    m_wake.notify_one();
    return CStatus();
}

void CFileHash::ThreadBody()
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;)
    {
        m_wake.wait(lock, [this] { return m_exit || !m_queue.empty(); });
        if (m_exit)
            break;
        Entry entry = m_queue.front();
        m_queue.pop_front();
        m_busy = true;
        Digest* digest = m_digest.get();
        lock.unlock();
        // Hashing and signalling happen outside the lock.
        CStatus status;
        if (m_hook)
            status = m_hook(entry.data, entry.bytes);
        if (status.IsOK() && !digest->Update(entry.data, entry.bytes))
            status = OS_ERROR(ERROR_INVALID_FUNCTION);
        entry.freeEvent->Set();
        lock.lock();
        m_busy = false;
        if (!status.IsOK())
        {
            m_failure = status;
            break;
        }
        m_done.notify_all();
    }
    // Nobody waits for ever on a thread that has ended: every queued buffer is released.
    m_threadEnded = true;
    ReleaseQueueLocked();
    m_done.notify_all();
}

void CFileHash::ReleaseQueueLocked()
{
    for (const Entry& entry : m_queue)
        entry.freeEvent->Set();
    m_queue.clear();
}

CStatus CFileHash::Finish(std::wstring& text)
{
    text.clear();
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_digest)
        return CStatus();
    // Until the last queued buffer has been hashed, not only taken from the queue.
    m_done.wait(lock, [this] { return m_threadEnded || (m_queue.empty() && !m_busy); });
    if (!m_failure.IsOK())
        return m_failure;
    if (m_threadEnded)
        return OS_ERROR(ERROR_OPERATION_ABORTED);
    std::vector<BYTE> value;
    if (!m_digest->Final(value))
        return OS_ERROR(ERROR_INVALID_FUNCTION);
    for (BYTE b : value)
        text += FormatW(L"%2.2X", b);
    // The digest is spent; a second Finish gives the same text without hashing again.
    m_digest = std::make_unique<FinishedDigest>(value);
    return CStatus();
}

CStatus CFileHash::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_exit = true;
        m_wake.notify_all();
    }
    // The thread ends and is joined before the hash it may still use is freed.
    m_thread.Join();
    std::lock_guard<std::mutex> lock(m_lock);
    ReleaseQueueLocked();
    m_digest.reset();
    m_threadEnded = false;
    m_busy = false;
    return CStatus();
}
