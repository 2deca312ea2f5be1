import assert from 'node:assert/strict'
import test from 'node:test'
import { clip, isObject, parseJson, replyDetail, replyReason } from '../src/lib/reply.js'

const reply = (text, contentType = 'text/plain; charset=utf-8') => ({ text, contentType, json: parseJson(text) })

test('what a failed reply says about itself', () => {
  const busy = '服务繁忙：后台任务已满，请稍后重试'
  const cases = [
    [reply('{"success":false,"message":"写入设置失败: 磁盘已满","error":"x"}', 'application/json'), '写入设置失败: 磁盘已满'],
    [reply('{"success":false,"error":"core_missing"}', 'application/json'), 'core_missing'],
    [reply('{"success":false,"message":"","error":"e"}', 'application/json'), 'e'],
    [reply('{"success":false}', 'application/json'), ''],
    [reply('[1,2]', 'application/json'), ''],
    [reply(busy), busy],
    [reply('  规则无法写入  \n'), '规则无法写入'],
    [reply(''), ''],
    [reply('<html><body><h1>502 Bad Gateway</h1></body></html>', 'text/html'), ''],
    [reply('plain', ''), 'plain'],
  ]
  for (const [r, want] of cases) assert.equal(replyDetail(r), want, r.text)
})

test('long plain-text reasons are cut at 200 characters, not inside one', () => {
  const long = '错'.repeat(250)
  assert.equal(replyDetail(reply(long)), '错'.repeat(200))
  const emoji = '😀'.repeat(201)
  assert.equal(clip(emoji), '😀'.repeat(200))
  assert.equal(clip('x'.repeat(200)), 'x'.repeat(200))
})

test('bodies that are not JSON parse to nothing', () => {
  for (const text of ['', '   ', 'not json', '{"a":', undefined]) assert.equal(parseJson(text), undefined, String(text))
  assert.deepEqual(parseJson('{"a":1}'), { a: 1 })
})

test('only a JSON object counts as an object', () => {
  const cases = [
    [{}, true],
    [{ a: 1 }, true],
    [[], false],
    [[{}], false],
    [null, false],
    [undefined, false],
    ['{}', false],
    [0, false],
  ]
  for (const [value, want] of cases) assert.equal(isObject(value), want, JSON.stringify(value))
})

test('a failure without a reason of its own names the HTTP status', () => {
  assert.equal(replyReason({ ...reply(''), status: 502 }), 'HTTP 502')
  assert.equal(replyReason({ ...reply('<h1>x</h1>', 'text/html'), status: 502 }), 'HTTP 502')
  assert.equal(replyReason({ ...reply('{"message":"镜像不可用"}', 'application/json'), status: 500 }), '镜像不可用')
})
