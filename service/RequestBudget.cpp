/*
 * Keeps one byte budget shared by all parts, under one mutex. A part takes bytes through Take and
 * gives all of them back at once through Give, which its destructor calls. A part gets a turn
 * number on its first nonzero Take, and the lowest live turn may always take. Every change that
 * can make room notifies m_changed, so waiters check again.
 */
#include "service/RequestBudget.h"

#include <algorithm>
#include <utility>

void CRequestBudget::SetLimit(ULONGLONG bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_limit = bytes;
    }
    m_changed.notify_all();
}

ULONGLONG CRequestBudget::Limit() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_limit;
}

ULONGLONG CRequestBudget::Held() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_held;
}

ULONGLONG CRequestBudget::Peak() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_peak;
}

void CRequestBudget::ResetPeak()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Peak starts again from what is held now, not from zero.
    m_peak = m_held;
}

void CRequestBudget::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopped = true;
    }
    m_changed.notify_all();
}

CRequestBudget::CSharePtr CRequestBudget::Open()
{
    return std::make_shared<CShare>(shared_from_this());
}

bool CRequestBudget::Take(CShare& share, ULONGLONG bytes, std::chrono::milliseconds wait)
{
    if (bytes == 0)
        return true;
    std::unique_lock<std::mutex> lock(m_lock);
    if (share.m_turn == 0)
    {
        share.m_turn = ++m_nextTurn;
        m_turns.insert(share.m_turn);
    }
    auto fits = [&] {
        // For example, with limit 100 and held 90, taking 20 waits unless the budget has stopped
        // or this part holds the lowest turn.
        return m_stopped || m_held + bytes <= m_limit || *m_turns.begin() == share.m_turn;
    };
    // On timeout, wait_for gives the predicate's last value; a stop makes this false even when the
    // bytes would fit.
    const bool room = m_changed.wait_for(lock, wait, fits) && !m_stopped;
    if (!room)
    {
        // A part that holds nothing neither waits nor holds any more: it is no one's turn.
        if (share.m_bytes == 0)
        {
            // Erasing the turn lets the next oldest part go first.
            m_turns.erase(share.m_turn);
            share.m_turn = 0;
            lock.unlock();
            m_changed.notify_all();
        }
        return false;
    }
    share.m_bytes += bytes;
    m_held += bytes;
    m_peak = std::max(m_peak, m_held);
    return true;
}

void CRequestBudget::Give(CShare& share)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A part that never took bytes has turn 0, so there is nothing in m_turns to erase.
        m_held -= share.m_bytes;
        share.m_bytes = 0;
        if (share.m_turn != 0)
            m_turns.erase(share.m_turn);
        share.m_turn = 0;
    }
    m_changed.notify_all();
}

ULONGLONG CRequestBudget::CShare::Bytes() const
{
    std::lock_guard<std::mutex> lock(m_budget->m_lock);
    return m_bytes;
}
